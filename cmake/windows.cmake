# The windows preset's, taken into the project (CMAKE_PROJECT_INCLUDE) before
# Nettle is looked for: Debian has no Nettle for mingw-w64, so it is built
# from Debian's source package, as the page's is (web/build-nettle.sh), once
# per build directory, and pkg-config finds that one and only that one.
include_guard(GLOBAL)

set(WINDOWS_NETTLE "${CMAKE_BINARY_DIR}/nettle-win64")
if(NOT EXISTS ${WINDOWS_NETTLE}/lib/pkgconfig/nettle.pc OR NOT EXISTS ${WINDOWS_NETTLE}/licenses/nettle/copyright)
  message(STATUS "Building Nettle for Windows from Debian's source package")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER}
            ${PROJECT_SOURCE_DIR}/web/build-nettle.sh ${WINDOWS_NETTLE} x86_64-w64-mingw32
    RESULT_VARIABLE nettle_status)
  if(NOT nettle_status EQUAL 0)
    message(FATAL_ERROR "Nettle for Windows: web/build-nettle.sh failed (${nettle_status})")
  endif()
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${WINDOWS_NETTLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Its directory a root of the search as mingw's is, so that the library
# pkg-config names is taken where it is, not looked for under mingw's.
list(APPEND CMAKE_FIND_ROOT_PATH ${WINDOWS_NETTLE})

# What the ZIP links into its programs and DLL comes with its licence texts,
# under licenses/: Nettle's, from its source package; and, as Debian ships
# them, those of mingw-w64's GCC runtime (libstdc++, libgcc) and of its C
# runtime and winpthread, which -static links in too.
set(WINDOWS_RUNTIME_LICENSES
    gcc-mingw-w64 /usr/share/doc/gcc-mingw-w64-base/copyright
    mingw-w64 /usr/share/doc/mingw-w64-x86-64-dev/copyright)
install(DIRECTORY ${WINDOWS_NETTLE}/licenses/nettle DESTINATION licenses COMPONENT tools)
while(WINDOWS_RUNTIME_LICENSES)
  list(POP_FRONT WINDOWS_RUNTIME_LICENSES folder file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "The licence of what the Windows build links in, ${file}, is missing")
  endif()
  install(FILES ${file} DESTINATION licenses/${folder} COMPONENT tools)
endwhile()
