# Every third-party library, found once. Modules link the imported targets below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(pugixml REQUIRED)

if(VEMO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VEMO_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pangocairo pango harfbuzz fontconfig)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

# asio is header-only (standalone, from libasio-dev).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vemo_asio INTERFACE)
target_include_directories(vemo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vemo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vemo_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

# BLAKE3: the official C implementation as Debian ships it inside librust-blake3-dev.
# It is compiled here from its installed place, never copied into this repository.
file(GLOB VEMO_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT VEMO_BLAKE3_DIRS)
list(REVERSE VEMO_BLAKE3_DIRS)
list(GET VEMO_BLAKE3_DIRS 0 VEMO_BLAKE3_DIR)
if(NOT EXISTS ${VEMO_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry (install librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 C implementation: ${VEMO_BLAKE3_DIR}")
add_library(vemo_blake3 STATIC
  ${VEMO_BLAKE3_DIR}/blake3.c
  ${VEMO_BLAKE3_DIR}/blake3_dispatch.c
  ${VEMO_BLAKE3_DIR}/blake3_portable.c)
# Portable code only: the SIMD variants need per-file flags and the digest is not on a hot path.
target_compile_definitions(vemo_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
# Third-party code, hashed over every attachment: optimised and uninstrumented in every build type.
target_compile_options(vemo_blake3 PRIVATE -w -O2 -fno-sanitize=all)
target_include_directories(vemo_blake3 SYSTEM PUBLIC ${VEMO_BLAKE3_DIR})
set_target_properties(vemo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
