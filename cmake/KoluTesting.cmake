# Test helpers shared by every module.
#
#   kolu_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES ...])
#     A GoogleTest program; each test case becomes a ctest test named
#     ${KOLU_TEST_PREFIX}<case>. In the win64 build ctest runs it through
#     tools/wine-run (CMAKE_CROSSCOMPILING_EMULATOR). Label "threaded" marks
#     the programs that the native-tsan build runs. PROPERTIES are further
#     ctest properties of every case (RESOURCE_LOCK, FIXTURES_REQUIRED, ...).
#
#   kolu_add_fuzzer(NAME SOURCES ... [LIBS ...])
#     A libFuzzer target (fuzz preset only) and a bounded ctest run of it
#     over fuzz/corpus/NAME.

if(KOLU_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KOLU_TESTS AND NOT TARGET GTest::gtest_main)
  # GoogleTest from the Debian sources, compiled with this build's compiler
  # (the cross compiler for win64, the sanitizers natively).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
  enable_testing()
  include(GoogleTest)
endif()
if(KOLU_FUZZ)
  enable_testing()
endif()

set(KOLU_FUZZ_SECONDS 15 CACHE STRING "length of the ctest run of each fuzz target")

function(kolu_add_gtest name)
  if(NOT KOLU_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  # The TSan build runs only the threaded modules' tests; the rest is
  # covered by the ASan build.
  if(KOLU_SANITIZE STREQUAL "thread" AND NOT "threaded" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kolu_testsupport GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name}
    TEST_PREFIX "${KOLU_TEST_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

function(kolu_add_fuzzer name)
  if(NOT KOLU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  # New inputs go to the work folder; the committed corpus is only read.
  add_test(NAME ${KOLU_TEST_PREFIX}${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${KOLU_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 '${work}' '${corpus}'")
  set_tests_properties(${KOLU_TEST_PREFIX}${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
