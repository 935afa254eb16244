# Cross-build for 32-bit ARM phones (Sailfish OS armv7hl: ARMv7, hard float) on Debian with
# multiarch, with the phone's compiler generation: GCC 10 (g++-10-arm-linux-gnueabihf, from Debian
# 11 through scripts/deps --phone), the libraries from Debian 12's :armhf -dev packages under
# /usr/lib/arm-linux-gnueabihf. Programs built this way run here under qemu-arm.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# QUELMAR_CROSS_GCC=12 picks Debian 12's own cross compiler instead (crossbuild-essential-armhf, which
# scripts/deps does not install).
set(QUELMAR_PHONE_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUELMAR_PHONE_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/phone-cross.cmake)
