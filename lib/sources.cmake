# The library's sources, for every build that compiles them: the programs'
# and the module's (CMakeLists.txt) and the page's (web/project.cmake).
set(BUNDLE_SOURCES lib/lz77_decode.cpp lib/lz77_encode.cpp lib/lz77_weigh.cpp lib/read.cpp lib/archive.cpp
    lib/pack_rule.cpp lib/pack_plan.cpp lib/write.cpp lib/pack.cpp lib/edit.cpp lib/memory_sink.cpp
    lib/threads.cpp lib/version.cpp lib/listing.cpp lib/header_file.cpp)
