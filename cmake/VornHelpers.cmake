# vorn_add_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [PROCESSORS <n>])
# Builds one GoogleTest executable and registers its cases with ctest, each named
# <Suite>.<Case>; LABELS go on every case (`slow` keeps a case out of `ctest -LE slow`).
# PROCESSORS: the cores each case takes of `ctest -j` (1 by default), for cases whose
# devices pace themselves to real time and need a core each to keep it.
#
# An executable is named <folder>_<name>_tests after the source folder it tests (the
# path under tests/, extern/ dropped, / as _): comm_framing_tests, app_utils_units_tests,
# mock_sim_clock_tests; one executable for a whole folder is <folder>_tests.
function(vorn_add_gtest name)
  cmake_parse_arguments(ARG "" "PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^extern/" "" folder "${folder}")
  string(REPLACE "/" "_" folder "${folder}")
  if(NOT name MATCHES "^${folder}(_[a-z0-9_]+)?_tests$")
    message(FATAL_ERROR "test executable ${name} in tests/${folder}: name it ${folder}_<name>_tests "
                        "(or ${folder}_tests for the whole folder)")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" PROCESSORS ${ARG_PROCESSORS})
endfunction()

# vorn_add_benchmark(<name> SOURCES <files...> LIBS <libs...>)
function(vorn_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# vorn_regex_sources(<target> <files...>)
# The files of <target> that build a std::regex. With -fsanitize=address,undefined,
# g++ 12 warns "may be used uninitialized" inside libstdc++'s <regex> (the std::function
# of an NFA state moved out of a temporary, bits/regex_automaton.h), 14 times per file: a
# known false positive of that compiler (GCC bug 105562), not a fault of the code. A
# sanitizer build should print no warning that a reader has to judge, so those files
# alone take the warning off, in that build alone. Paths are relative to the caller.
function(vorn_regex_sources target)
  if(VORN_SANITIZE_ADDRESS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()
