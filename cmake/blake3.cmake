# velsar_blake3: the official BLAKE3 C implementation as shipped by Debian's librust-blake3-dev,
# built as a static library with its x86-64 assembly back ends (SSE2, SSE4.1, AVX2, AVX-512;
# the dispatcher picks one at run time). Include this file wherever velsar_blake3 is needed;
# it defines the target once.
if(NOT TARGET velsar_blake3)
  file(GLOB VELSAR_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT VELSAR_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
  list(GET VELSAR_BLAKE3_DIRS 0 VELSAR_BLAKE3_DIR)
  if(NOT EXISTS ${VELSAR_BLAKE3_DIR}/blake3.h)
    message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/install-deps)")
  endif()
  set(blake3_sources
    ${VELSAR_BLAKE3_DIR}/blake3.c
    ${VELSAR_BLAKE3_DIR}/blake3_dispatch.c
    ${VELSAR_BLAKE3_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT WIN32)
    list(APPEND blake3_sources
      ${VELSAR_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
      ${VELSAR_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
      ${VELSAR_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
      ${VELSAR_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
    set(blake3_defs)
  else()
    set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  add_library(velsar_blake3 STATIC ${blake3_sources})
  target_include_directories(velsar_blake3 SYSTEM PUBLIC ${VELSAR_BLAKE3_DIR})
  target_compile_definitions(velsar_blake3 PRIVATE ${blake3_defs})
  # The library's own flags: optimised whatever the build type, no executable stack.
  target_compile_options(velsar_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3 -w>
                                               $<$<COMPILE_LANGUAGE:ASM>:-Wa,--noexecstack>)
endif()
