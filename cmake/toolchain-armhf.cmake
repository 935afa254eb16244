# Cross-build for the phone (32-bit ARM, hard float) on Debian with multiarch: the compiler comes
# from crossbuild-essential-armhf, the libraries from the :armhf -dev packages under
# /usr/lib/arm-linux-gnueabihf. Programs built this way run here under qemu-arm.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes on ARM for every std::vector iterator passed by value that its calling convention
# changed in GCC 7.1; the whole program is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Look for libraries and CMake packages only in armhf places (lib/arm-linux-gnueabihf and the
# architecture-independent share/ and include/), never in the build machine's lib/x86_64-*.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the armhf .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Test discovery (gtest_discover_tests) and ctest run the armhf programs through the emulator.
# No -L prefix: the armhf loader and libraries are installed in their multiarch places
# (libc6:armhf), and with -L a test that forks and execs a build-machine program (dbus-daemon)
# crashes in the child under qemu 7.2.
find_program(QEMU_ARM qemu-arm)
if(QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM})
endif()
