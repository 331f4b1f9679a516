# Cross-compiling Vantrel for 64-bit ARM (arm64) on a Debian amd64 machine, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 builds of the libraries linked into the binary:
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libssl-dev:arm64 zlib1g-dev:arm64 libc6-dev:arm64 libstdc++-12-dev:arm64
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Boost is used as headers only, so the host's copy serves. tools/install-deps.sh installs all of it
# (libstdc++-12-dev:arm64 brings libstdc++6:arm64, which dpkg-shlibdeps also reads).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for arm64 binaries")

# Every library and header from the multiarch :arm64 packages, which Debian's security updates reach and
# Debian's fixed native compiler built: the C library from libc6-dev:arm64, libstdc++ and libgcc from
# libstdc++-12-dev:arm64 and libgcc-12-dev:arm64, OpenSSL and zlib from their -dev:arm64 packages. The
# cross compiler's own copies (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross, ...) stay at the
# versions the cross toolchain was built with, and were built by a compiler without the fix of
# CVE-2023-4039. Only the cross compiler itself is used, for Vantrel's own code (see the VEX statement
# that the release publishes, and the frame check of tools/make-sbom.py). -nostdinc drops the cross
# compiler's header folders, and the -isystem list below is the native arm64 compiler's own order; -B
# makes the driver take the start files (crt1.o, rcrt1.o, crti.o, crtn.o, crtbeginS.o, ...) from the
# multiarch folders and -L the libraries. tools/make-sbom.py fails the build should a file of any *-cross
# package be read or linked all the same.
set(vantrel_arm64_includes /usr/include/c++/12 /usr/include/aarch64-linux-gnu/c++/12 /usr/include/c++/12/backward
    /usr/lib/gcc/aarch64-linux-gnu/12/include /usr/include/aarch64-linux-gnu /usr/include)
list(JOIN vantrel_arm64_includes " -isystem " vantrel_arm64_isystem)
# No variable-length array and no alloca in Vantrel's own code: the stack protector of this compiler
# misses exactly such frames (CVE-2023-4039), so none may exist.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${vantrel_arm64_isystem} -Werror=vla -Werror=alloca")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-B/usr/lib/gcc/aarch64-linux-gnu/12/ -L/usr/lib/gcc/aarch64-linux-gnu/12 -B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/aarch64-linux-gnu")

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
