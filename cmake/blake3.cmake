# BLAKE3 from the official C sources that Debian ships inside librust-blake3-dev,
# compiled into a static library with the x86-64 SIMD assembly files.
file(GLOB QZ_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT QZ_BLAKE3_DIRS)
list(POP_BACK QZ_BLAKE3_DIRS QZ_BLAKE3_DIR)
if(NOT QZ_BLAKE3_DIR OR NOT EXISTS "${QZ_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c; "
                      "install librust-blake3-dev (scripts/setup does)")
endif()
message(STATUS "BLAKE3 sources: ${QZ_BLAKE3_DIR}")

add_library(blake3 STATIC
  ${QZ_BLAKE3_DIR}/blake3.c
  ${QZ_BLAKE3_DIR}/blake3_dispatch.c
  ${QZ_BLAKE3_DIR}/blake3_portable.c
  ${QZ_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${QZ_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${QZ_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${QZ_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${QZ_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -w)
