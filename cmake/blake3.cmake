# BLAKE3: the official C implementation as Debian ships it inside its Rust
# crate package (librust-blake3-dev). Compiled here with the x86-64 SIMD
# assembly so the dispatcher can pick SSE2/SSE4.1/AVX2/AVX-512 at run time,
# or with NEON on 64-bit ARM.
file(GLOB _blake3_candidates /usr/share/cargo/registry/blake3-*/c/blake3.h)
if(NOT _blake3_candidates)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/install-deps)")
endif()
list(SORT _blake3_candidates)
list(GET _blake3_candidates -1 _blake3_header)
get_filename_component(BLAKE3_SOURCE_DIR "${_blake3_header}" DIRECTORY)
message(STATUS "BLAKE3 C sources: ${BLAKE3_SOURCE_DIR}")

set(_blake3_sources
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_sources
    ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
  set(_blake3_defs)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  # The dispatcher turns NEON on by itself on 64-bit ARM.
  list(APPEND _blake3_sources ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(blake3 STATIC ${_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_compile_definitions(blake3 PRIVATE ${_blake3_defs})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The reference code is optimised regardless of the build type: debug builds
# of the tests would otherwise crawl through every hash.
target_compile_options(blake3 PRIVATE -O3)
