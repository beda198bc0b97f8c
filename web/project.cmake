# The page: taken into the project by the web preset (CMAKE_PROJECT_INCLUDE),
# beside the host build, whose programs the page's tests compare it with.
# The target `web` makes the static site in WEB_OUTPUT_DIR: the page, its
# worker, the library compiled to WebAssembly by Debian's em++ (with Nettle
# for MD5, built from Debian's source package) and the zip writer from npm.
include_guard(GLOBAL)

set(WEB_OUTPUT_DIR "${CMAKE_SOURCE_DIR}/build/web" CACHE PATH "Where the page is made, ready to serve")
set(WEB_SOURCE_DIR "${CMAKE_SOURCE_DIR}/web")
set(WEB_WORK_DIR "${CMAKE_BINARY_DIR}/web")

find_program(EMXX em++ REQUIRED)
find_program(NPM npm REQUIRED)
find_program(NODE node REQUIRED)
# emscripten's JavaScript tools need Debian's acorn, which a node from
# elsewhere finds only on this path.
set(WEB_ENV ${CMAKE_COMMAND} -E env --modify NODE_PATH=path_list_prepend:/usr/share/nodejs)

# Nettle, once per build directory: the fetch and the build take a minute.
set(WEB_NETTLE "${CMAKE_BINARY_DIR}/nettle-wasm")
add_custom_command(OUTPUT ${WEB_NETTLE}/lib/libnettle.a
  COMMAND ${WEB_ENV} ${WEB_SOURCE_DIR}/build-nettle.sh ${WEB_NETTLE}
  DEPENDS ${WEB_SOURCE_DIR}/build-nettle.sh
  COMMENT "Building Nettle for WebAssembly from Debian's source package" VERBATIM)

# The npm packages as the lock file pins them: the zip writer for the page,
# puppeteer-core for the tests.
add_custom_command(OUTPUT ${WEB_WORK_DIR}/npm/node_modules/fflate/umd/index.js
  COMMAND ${CMAKE_COMMAND} -E make_directory ${WEB_WORK_DIR}/npm
  COMMAND ${CMAKE_COMMAND} -E copy ${WEB_SOURCE_DIR}/package.json ${WEB_SOURCE_DIR}/package-lock.json
          ${WEB_WORK_DIR}/npm/
  COMMAND ${NPM} ci --prefix ${WEB_WORK_DIR}/npm --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${WEB_WORK_DIR}/npm/node_modules/fflate/umd/index.js
  DEPENDS ${WEB_SOURCE_DIR}/package.json ${WEB_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the page's npm packages from package-lock.json" VERBATIM)

# No threads: a page served without cross-origin isolation has no shared
# memory, and the library does the same work on the caller's thread.
# Exceptions on, so that memory running out is the library's "Out of memory".
set(WEB_CXXFLAGS -std=c++20 -O2 -fexceptions -Wall -Wextra -Wpedantic -Wshadow -Werror
    -DBUNDLE_VERSION="${PROJECT_VERSION}" -I${CMAKE_SOURCE_DIR}/include -isystem ${WEB_NETTLE}/include)
# The library as the programs have it, but for repacking like an original,
# which the page does not do.
include(${CMAKE_SOURCE_DIR}/lib/sources.cmake)
set(WEB_SOURCES ${BUNDLE_SOURCES})
list(REMOVE_ITEM WEB_SOURCES lib/edit.cpp)
set(WEB_OBJECTS)
foreach(src ${WEB_SOURCES} web/glue.cpp)
  get_filename_component(stem ${src} NAME_WE)
  set(obj ${WEB_WORK_DIR}/obj/${stem}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${WEB_ENV} ${EMXX} ${WEB_CXXFLAGS} -MD -MF ${obj}.d -c ${CMAKE_SOURCE_DIR}/${src} -o ${obj}
    DEPFILE ${obj}.d
    DEPENDS ${CMAKE_SOURCE_DIR}/${src} ${WEB_NETTLE}/lib/libnettle.a
    COMMENT "em++ ${src}" VERBATIM)
  list(APPEND WEB_OBJECTS ${obj})
endforeach()

set(WEB_EXPORTS _web_list _web_index _web_entries _web_header_size _web_header_name _web_header _web_read
    _web_pack_begin _web_pack_add _web_pack _web_read_fault _web_listing_start _malloc _free)
string(REPLACE ";" "," WEB_EXPORTS "${WEB_EXPORTS}")
add_custom_command(OUTPUT ${WEB_OUTPUT_DIR}/bundle.js ${WEB_OUTPUT_DIR}/bundle.wasm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${WEB_OUTPUT_DIR}
  COMMAND ${WEB_ENV} ${EMXX} -O2 -fexceptions ${WEB_OBJECTS} ${WEB_NETTLE}/lib/libnettle.a
          -o ${WEB_OUTPUT_DIR}/bundle.js -sMODULARIZE=1 -sEXPORT_NAME=createBundle -sENVIRONMENT=worker
          -sFILESYSTEM=0 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sABORTING_MALLOC=0
          -sEXPORTED_FUNCTIONS=${WEB_EXPORTS}
  DEPENDS ${WEB_OBJECTS} ${WEB_NETTLE}/lib/libnettle.a
  COMMENT "Linking the library for the page" VERBATIM)

set(WEB_STATIC index.html page.css page.js worker.js sw.js _headers)
set(WEB_COPIED)
foreach(f ${WEB_STATIC})
  add_custom_command(OUTPUT ${WEB_OUTPUT_DIR}/${f}
    COMMAND ${CMAKE_COMMAND} -E copy ${WEB_SOURCE_DIR}/${f} ${WEB_OUTPUT_DIR}/${f}
    DEPENDS ${WEB_SOURCE_DIR}/${f} VERBATIM)
  list(APPEND WEB_COPIED ${WEB_OUTPUT_DIR}/${f})
endforeach()
add_custom_command(OUTPUT ${WEB_OUTPUT_DIR}/fflate.js
  COMMAND ${CMAKE_COMMAND} -E copy ${WEB_WORK_DIR}/npm/node_modules/fflate/umd/index.js
          ${WEB_OUTPUT_DIR}/fflate.js
  COMMAND ${CMAKE_COMMAND} -E copy ${WEB_WORK_DIR}/npm/node_modules/fflate/LICENSE ${WEB_OUTPUT_DIR}/fflate.LICENSE
  DEPENDS ${WEB_WORK_DIR}/npm/node_modules/fflate/umd/index.js VERBATIM)

add_custom_target(web ALL DEPENDS ${WEB_OUTPUT_DIR}/bundle.js ${WEB_COPIED} ${WEB_OUTPUT_DIR}/fflate.js)

# The tests drive Debian's chromium through puppeteer-core against the page
# served on loopback, and compare it with the programs built here.
enable_testing()
foreach(case open download corrupt pack large tree names state many layout saved)
  add_test(NAME web-${case}
    COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/tests/web/${case}.mjs --modules ${WEB_WORK_DIR}/npm/node_modules
            --site ${WEB_OUTPUT_DIR} --unwrap $<TARGET_FILE:unwrap-bundle> --wrap $<TARGET_FILE:wrap-bundle>
            --fixtures $<TARGET_FILE:make-fixtures> --sample ${CMAKE_SOURCE_DIR}/examples/sample.bin)
  set_tests_properties(web-${case} PROPERTIES LABELS web TIMEOUT 300)
endforeach()
