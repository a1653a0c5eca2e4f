# qz_add_fuzz_target(<name> <sources...>): a libFuzzer program built from the given
# sources with ASan and UBSan, so that the code under test is instrumented itself rather
# than linked from the project's libraries. Built only with -DFUZZ=ON; bench/fuzz.sh runs it.
function(qz_add_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                                         -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE fmt::fmt)
endfunction()
