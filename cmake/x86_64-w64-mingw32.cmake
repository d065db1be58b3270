# Cross build of the computer side (tarn and its tests) for 64-bit Windows
# with Debian's mingw-w64 compiler, posix thread model (std::thread and the
# runtime's workers need it). The C libraries come cross-built from Debian's
# source packages into build/windows-deps (`scripts/setup --windows`), the
# header-only ones from the native packages' include folders linked there.
#
# Programs link statically (libgcc, libstdc++, winpthread and every C
# library), so tarn.exe needs no DLL beside it. The tests run on this
# machine through Wine, named as the crosscompiling emulator
# (cmake/wine-run sets up the Wine prefix it runs in).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TARN_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps)
get_filename_component(TARN_WINDOWS_DEPS ${TARN_WINDOWS_DEPS} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TARN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH ${TARN_WINDOWS_DEPS})

# pkg-config sees only the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${TARN_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 and later: the console's virtual terminal mode, the Bcrypt
# random source and the known-folder interface are all there.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TARN_WINE wine)
if(TARN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
endif()
