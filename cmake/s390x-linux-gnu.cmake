# Cross build for s390x, a big-endian host, run through qemu user emulation.
# Needs g++-s390x-linux-gnu, qemu-user and the s390x nettle-dev and
# libgtest-dev from Debian multiarch; .ci/big-endian installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

# The tests start the tool through this too (tests/support/sandbox.cpp); no
# binfmt handler is needed. A full path, as the tests exec it without a PATH
# search. The multiarch loader lives at /lib/ld64.so.1.
find_program(QEMU_S390X qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_S390X})

# Only the s390x .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/s390x-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
