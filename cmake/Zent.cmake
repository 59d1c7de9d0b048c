# zent_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
# One GoogleTest executable; every test case is discovered and runs in its own process.
function(zent_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# zent_add_bench(NAME SOURCES ... LIBS ...): built by default, never run by ctest.
function(zent_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# zent_add_fuzz(NAME SOURCES ... LIBS ... SEEDER target): a fuzz target whose
# sources define LLVMFuzzerTestOneInput. The SEEDER program writes the seed
# corpus into the directory it is given. The default build links the target
# with a replay driver that ctest runs over the corpus and a fixed number of
# seeded mutations; the fuzz preset (clang, ZENT_FUZZ) links it with
# libFuzzer for manual campaigns.
option(ZENT_FUZZ "Link fuzz targets with libFuzzer (clang only)" OFF)
function(zent_add_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  if(ZENT_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    add_test(NAME ${name}_seeds COMMAND ${ARG_SEEDER} ${corpus})
    set_tests_properties(${name}_seeds PROPERTIES FIXTURES_SETUP ${name}_corpus)
    add_test(NAME ${name}_replay COMMAND ${name} ${corpus})
    set_tests_properties(${name}_replay PROPERTIES FIXTURES_REQUIRED ${name}_corpus TIMEOUT 300)
  endif()
endfunction()
