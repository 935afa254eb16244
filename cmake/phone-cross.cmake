# What both phone toolchain files share; they set QUELMAR_PHONE_TRIPLET, CMAKE_SYSTEM_PROCESSOR
# and QUELMAR_PHONE_EMULATOR first.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED QUELMAR_CROSS_GCC)
  set(QUELMAR_CROSS_GCC "$ENV{QUELMAR_CROSS_GCC}")
endif()
if(QUELMAR_CROSS_GCC STREQUAL "12")
  set(CMAKE_C_COMPILER ${QUELMAR_PHONE_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${QUELMAR_PHONE_TRIPLET}-g++)
else()
  # The Sailfish SDK compiles with GCC 10.3.
  set(CMAKE_C_COMPILER ${QUELMAR_PHONE_TRIPLET}-gcc-10)
  set(CMAKE_CXX_COMPILER ${QUELMAR_PHONE_TRIPLET}-g++-10)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${QUELMAR_PHONE_TRIPLET})
# GCC notes on ARM for every std::vector iterator passed by value that its calling convention
# changed in GCC 7.1; the whole program is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Look for libraries and CMake packages only in the target's places (lib/<triplet> and the
# architecture-independent share/ and include/), never in the build machine's lib/x86_64-*.
set(CMAKE_FIND_ROOT_PATH /usr/${QUELMAR_PHONE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUELMAR_PHONE_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Test discovery (gtest_discover_tests) and ctest run the programs through the emulator. No -L
# prefix: the target's loader and libraries are installed in their multiarch places (libc6:armhf,
# libc6:arm64), and with -L a test that forks and execs a build-machine program (dbus-daemon)
# crashes in the child under qemu 7.2.
find_program(QUELMAR_EMULATOR_PROGRAM ${QUELMAR_PHONE_EMULATOR})
if(QUELMAR_EMULATOR_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELMAR_EMULATOR_PROGRAM})
endif()
