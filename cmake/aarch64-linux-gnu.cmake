# Cross-compiling Vantrel for 64-bit ARM (arm64) on a Debian amd64 machine, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 builds of the libraries linked into the binary:
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libssl-dev:arm64 zlib1g-dev:arm64 libc6-dev:arm64 libstdc++6:arm64
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Boost is used as headers only, so the host's copy serves. tools/install-deps.sh installs all of it
# (libstdc++6:arm64 only serves dpkg-shlibdeps, which looks for the arm64 package's libraries there).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for arm64 binaries")

# The C library from libc6-dev:arm64, the multiarch package that Debian's security updates reach, not
# from the cross compiler's own libc6-dev-arm64-cross, which stays at the version the cross toolchain was
# built with. -B makes the compiler driver take the start files (crt1.o, rcrt1.o, crti.o, crtn.o) from
# there and -L the libraries; -L alone would mix the start files of one with the libc.a of the other.
# libstdc++ and libgcc stay the cross compiler's, as its headers are. tools/make-sbom.py fails the build
# should a file of libc6-dev-arm64-cross be linked all the same.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/aarch64-linux-gnu")

# Libraries only from the arm64 side of the multiarch tree (/usr/lib/aarch64-linux-gnu and the cross
# toolchain's /usr/aarch64-linux-gnu); headers from both, since most headers are shared; programs
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# FindOpenSSL asks pkg-config first: have it read the arm64 libraries' .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Programs built for arm64 run on this machine through Debian's qemu-user-static, when it is there.
find_program(VANTREL_QEMU_AARCH64 qemu-aarch64-static)
if(VANTREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_QEMU_AARCH64})
endif()
