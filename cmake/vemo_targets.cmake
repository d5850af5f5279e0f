# Helpers shared by every module's CMakeLists.txt.
#
#   vemo_add_test(NAME name SOURCES a.cpp b.cpp LIBS vemo_x ... [LABELS e2e] [TIMEOUT s])
#     a GoogleTest program; each TEST becomes one CTest entry.
#   vemo_add_bench(NAME name SOURCES a.cpp LIBS ...)
#     a Google Benchmark program, run by the `bench` target (make bench).
#   vemo_add_fuzzer(NAME name SOURCES a.cpp LIBS ... [CORPUS dir])
#     a libFuzzer target, built only with -DVEMO_FUZZ=ON and clang (make fuzz); its binary lands in
#     <build>/fuzzers/ and its seed corpus directory (in the source tree) is recorded beside it.

include(GoogleTest OPTIONAL)

set(VEMO_BENCH_PROGRAMS "" CACHE INTERNAL "")

function(vemo_add_test)
  if(NOT VEMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE VEMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES ${props})
endfunction()

function(vemo_add_bench)
  if(NOT VEMO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${B_NAME} PRIVATE VEMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/bench_support)
  set(VEMO_BENCH_PROGRAMS ${VEMO_BENCH_PROGRAMS} ${B_NAME} CACHE INTERNAL "")
endfunction()

function(vemo_add_fuzzer)
  if(NOT VEMO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(vemo_fuzzers ${F_NAME})
  if(F_CORPUS)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers/${F_NAME}.corpus "${F_CORPUS}")
  endif()
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
