# Cross-build for 64-bit ARM phones (Sailfish OS aarch64) on Debian with multiarch, with the
# phone's compiler generation: GCC 10 (g++-10-aarch64-linux-gnu, from Debian 11 through
# scripts/deps --phone), the libraries from Debian 12's :arm64 -dev packages under
# /usr/lib/aarch64-linux-gnu. Programs built this way run here under qemu-aarch64.
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(QUELMAR_PHONE_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUELMAR_PHONE_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/phone-cross.cmake)
