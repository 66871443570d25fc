# Cross build for 32-bit little-endian ARM (hard float); tests run under
# qemu-user, named explicitly because binfmt may not be set up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The cross toolchain's own tree, then Debian's armhf multiarch packages
# (libraries under /usr/lib/arm-linux-gnueabihf, headers under /usr/include).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Run with the multiarch loader and C library, one build of glibc as on the
# device: the cross package's loader with the multiarch libc.so.6 (two
# builds, whose private layout differs) crashes in pthread_create and in
# a forked child.  That loader finds the multiarch libraries itself.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
# GCC notes every std::vector argument whose passing changed in GCC 7.1 on
# ARM; nothing here mixes code from compilers that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
