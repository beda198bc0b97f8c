# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, for std::thread), run through Wine. Needs g++-mingw-w64-x86-64-posix
# and wine64; Nettle is built for Windows from Debian's source package
# (cmake/windows.cmake, which the windows preset takes in).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: the programs, the tests and libbundle.dll need nothing but
# Windows, neither mingw's runtime DLLs nor winpthread's, which the ZIP does
# not carry (tests/windows/imported_dlls.sh checks what each imports).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# The tests (and the programs they start) run under Wine, in a prefix of the
# build tree's own, made on first use by cmake/wine-run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)
