# Cross build for 64-bit ARM Linux with Debian's cross compiler and the
# arm64 development packages installed beside the native ones (multiarch:
# headers and libraries under /usr/include/aarch64-linux-gnu and
# /usr/lib/aarch64-linux-gnu). `scripts/setup --arm64` installs all of it.
#
# The programs and tests run on this machine through qemu-user, named as the
# crosscompiling emulator: ctest puts it in front of every test, and the
# end-to-end sandbox in front of the programs it starts. No binfmt_misc
# registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# qemu finds the arm64 loader and libraries where multiarch puts them
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu).
find_program(TARN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_QEMU_AARCH64})

# Development packages that are not multiarch are unpacked here by
# scripts/setup --arm64 instead of being installed.
list(APPEND CMAKE_PREFIX_PATH ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-deps/usr)

# With CMAKE_LIBRARY_ARCHITECTURE set, find_library and find_package look in
# the arm64 multiarch folders; pkg-config must be told the same.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
