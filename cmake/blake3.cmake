# BLAKE3 reference C implementation, as Debian's librust-blake3-dev ships it.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")

set(_b3 ${BLAKE3_C_DIR})
add_library(blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # The assembly follows each system's calling convention: System V on
  # Linux, the Microsoft x64 one (GNU syntax for mingw) on Windows.
  if(WIN32)
    set(_abi windows_gnu)
  else()
    set(_abi unix)
  endif()
  target_sources(blake3 PRIVATE
    ${_b3}/blake3_sse2_x86-64_${_abi}.S ${_b3}/blake3_sse41_x86-64_${_abi}.S
    ${_b3}/blake3_avx2_x86-64_${_abi}.S ${_b3}/blake3_avx512_x86-64_${_abi}.S)
else()
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
# The hasher is a hot path: optimise it even in sanitizer builds, and keep the
# sanitizers out of hand-written assembly callers.
target_compile_options(blake3 PRIVATE -O3 -fno-sanitize=all)
