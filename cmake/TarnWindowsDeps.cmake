# The computer side's dependencies in the Windows cross build: the C
# libraries cross-built by `scripts/setup --windows` into build/windows-deps
# (found through pkg-config, CMake packages and FindOpenSSL there), and the
# header-only libraries from the native packages' headers linked there, as
# the targets the native build gets from find_package.
set(deps ${TARN_WINDOWS_DEPS})
if(NOT EXISTS ${deps}/stamps)
  message(FATAL_ERROR "No Windows libraries in ${deps}: run scripts/setup --windows")
endif()

function(tarn_header_only target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)
endfunction()

# Asio's sockets are Winsock's: ws2_32, and mswsock for AcceptEx and
# ConnectEx.
tarn_header_only(Boost::headers)
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
tarn_header_only(nlohmann_json::nlohmann_json)
# toml++ compiled into the code that includes it (Debian's native package
# links its shared library instead).
tarn_header_only(tomlplusplus::tomlplusplus)
set_property(TARGET tomlplusplus::tomlplusplus PROPERTY INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

set(OPENSSL_ROOT_DIR ${deps})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# Static libraries: their headers must not declare the functions as DLL
# imports.
set_property(TARGET PkgConfig::NGHTTP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
set_property(TARGET PkgConfig::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
find_library(MSGPUCK_LIBRARY NAMES msgpuck REQUIRED)
find_path(MSGPUCK_INCLUDE_DIR msgpuck.h REQUIRED)
add_library(msgpuck::msgpuck STATIC IMPORTED)
set_target_properties(msgpuck::msgpuck PROPERTIES
  IMPORTED_LOCATION ${MSGPUCK_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MSGPUCK_INCLUDE_DIR}
  # msgpuck.h's functions are inline in C++ (a COMDAT each) and defined once
  # more in the library's C object, which PE's linker counts twice; both
  # come from the same header.
  INTERFACE_LINK_OPTIONS -Wl,--allow-multiple-definition)
# USB goes through libusbmuxd, which on Windows talks to Apple's mobile
# device service on 127.0.0.1:27015.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(USBMUXD REQUIRED IMPORTED_TARGET libusbmuxd-2.0)
set_property(TARGET PkgConfig::PLIST APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBPLIST_STATIC)
set_property(TARGET PkgConfig::USBMUXD APPEND PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::PLIST ws2_32)
