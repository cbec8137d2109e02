# The libraries of the Windows cross build, from the prefix that
# scripts/build-windows-deps.sh fills (VELKRIN_WINDOWS_DEPS, set by the
# toolchain file). The targets carry the names the Linux build's find modules
# give, so the modules link the same names on both systems.
if(NOT EXISTS "${VELKRIN_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "Windows libraries not built in ${VELKRIN_WINDOWS_DEPS}: run scripts/build-windows-deps.sh")
endif()
set(_deps "${VELKRIN_WINDOWS_DEPS}")

# Windows 10 is the oldest target (also when a preset replaces the
# toolchain's initial flags).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

find_package(Threads REQUIRED)

set(OPENSSL_ROOT_DIR "${_deps}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto draws on Winsock and the certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)

function(_velkrin_imported_static target library)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_deps}/lib/${library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
endfunction()
function(_velkrin_header_only target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
endfunction()

_velkrin_imported_static(PkgConfig::SODIUM libsodium.a)
# Without it sodium.h declares its functions as DLL imports.
set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# Brotli's static libraries (the source build names them "-static").
_velkrin_imported_static(velkrin_brotlicommon libbrotlicommon-static.a)
_velkrin_imported_static(PkgConfig::BROTLIDEC libbrotlidec-static.a)
set_property(TARGET PkgConfig::BROTLIDEC PROPERTY INTERFACE_LINK_LIBRARIES velkrin_brotlicommon)

# The QR-code generator when the prefix has it (its header in a folder of its
# own, as on Linux); without it the app draws no pairing QR code.
if(EXISTS "${_deps}/lib/libqrcodegencpp.a")
  _velkrin_imported_static(PkgConfig::QRCODEGEN libqrcodegencpp.a)
  set_property(TARGET PkgConfig::QRCODEGEN PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include/qrcodegen")
endif()

# fmt compiled from its Debian source; spdlog header-only over it (spdlog is
# header-only whenever SPDLOG_COMPILED_LIB is not defined, and only the log
# writer includes it).
_velkrin_imported_static(fmt::fmt libfmt.a)
_velkrin_header_only(spdlog::spdlog)
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt)
_velkrin_header_only(nlohmann_json::nlohmann_json)
_velkrin_header_only(Boost::headers)
# Asio's Windows back end.
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

# zlib comes with the compiler's own sysroot (libz-mingw-w64-dev).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(VELKRIN_TESTS)
  find_package(GTest CONFIG REQUIRED PATHS "${_deps}/lib/cmake/GTest" NO_DEFAULT_PATH)
  include(GoogleTest)
endif()

# Tests run under wine when it is installed (scripts/install-deps.sh), in a
# prefix of this build's own.
find_program(VELKRIN_WINE wine)
if(VELKRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh")
  set(VELKRIN_WINEPREFIX "${PROJECT_BINARY_DIR}/wine")
else()
  message(STATUS "wine not found: the Windows test programs are built, not run")
endif()
