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

# zent_add_fuzz_target(NAME SOURCES a.cpp {CORPUS dir | SEEDER prog args} LINK lib1 lib2 [MUTATIONS n])
# A fuzz target: SOURCES define LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize).
# Default build: fuzz_NAME is the entry linked to the replay driver, and ctest runs it over the
# corpus and MUTATIONS seeded mutations (default 2000). The corpus is the committed folder
# CORPUS, or one that the command SEEDER (given the folder as its last argument) writes into the
# build folder first (a ctest fixture, `fuzz_NAME_seeds`).
# ZENT_FUZZ build (the `fuzz` preset): fuzz_NAME is a libFuzzer program for campaigns;
# `fuzz_targets` builds them all.
set(ZENT_FUZZ_REPLAY ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay.cpp)
function(zent_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS;MUTATIONS" "SOURCES;LINK;SEEDER" ${ARGN})
  if(ARG_SEEDER)
    set(ARG_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name}_corpus)
  elseif(NOT ARG_CORPUS OR NOT IS_DIRECTORY ${ARG_CORPUS})
    message(FATAL_ERROR "fuzz target ${name}: CORPUS must name a folder, or SEEDER a program")
  endif()
  if(NOT ARG_MUTATIONS)
    set(ARG_MUTATIONS 2000)
  endif()
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  set(exe fuzz_${name})
  if(ZENT_FUZZ)
    add_executable(${exe} ${ARG_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${ARG_SOURCES} ${ZENT_FUZZ_REPLAY})
    add_test(NAME ${exe}_replay COMMAND ${exe} --mutations ${ARG_MUTATIONS} --seed 1 ${ARG_CORPUS})
    set_tests_properties(${exe}_replay PROPERTIES TIMEOUT 300 LABELS fuzz)
    if(ARG_SEEDER)
      add_test(NAME ${exe}_seeds COMMAND ${ARG_SEEDER} ${ARG_CORPUS})
      set_tests_properties(${exe}_seeds PROPERTIES FIXTURES_SETUP ${exe}_corpus LABELS fuzz)
      set_tests_properties(${exe}_replay PROPERTIES FIXTURES_REQUIRED ${exe}_corpus)
    endif()
  endif()
  target_link_libraries(${exe} PRIVATE ${ARG_LINK})
  add_dependencies(fuzz_targets ${exe})
endfunction()
