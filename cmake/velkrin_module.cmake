# One static library per module. Sources are found by globbing so that adding
# a concept means adding its .h/.cpp pair and its _test.cpp beside it.
set(VELKRIN_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# Compile options for the unit-test programs' own sources only.
set(VELKRIN_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for unit-test sources (every test program)")
# The unit-test programs' sources parse GoogleTest, nlohmann-json and much of
# the standard library in every unity unit: a header precompiled once per
# program saves about a fifth of their sanitized compile.
option(VELKRIN_TEST_PCH "Precompile the headers the unit-test sources share" OFF)
set(VELKRIN_TEST_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <variant> <vector> <gtest/gtest.h> <nlohmann/json.hpp>)

function(velkrin_module name)
  cmake_parse_arguments(M "" "LABEL" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "_main\\.cpp$")
  foreach(_ex IN LISTS M_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${_ex}")
    list(FILTER _tests EXCLUDE REGEX "${_ex}")
  endforeach()
  # The Windows side of the seam is built file by file: its sources each
  # include the system's headers in their own order and keep helpers of the
  # same names in their anonymous namespaces.
  set(_own_units ${_srcs} ${_tests})
  list(FILTER _own_units INCLUDE REGEX "/win32/")
  if(_own_units)
    set_source_files_properties(${_own_units} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set(_lib velkrin_${name})
  if(_srcs)
    add_library(${_lib} STATIC ${_srcs})
    target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_lib} PUBLIC ${M_DEPS})
    target_compile_options(${_lib} PRIVATE ${VELKRIN_WARNINGS})
  else()
    add_library(${_lib} INTERFACE)
    target_include_directories(${_lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_lib} INTERFACE ${M_DEPS})
  endif()
  if(VELKRIN_TESTS AND _tests)
    set(_exe ${name}_tests)
    add_executable(${_exe} ${_tests})
    target_link_libraries(${_exe} PRIVATE ${_lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${_exe} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${VELKRIN_WARNINGS};${VELKRIN_TEST_COMPILE_OPTIONS}>")
    target_compile_definitions(${_exe} PRIVATE
      VELKRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELKRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(VELKRIN_TEST_PCH)
      target_precompile_headers(${_exe} PRIVATE ${VELKRIN_TEST_PCH_HEADERS})
    endif()
    set(_label ${name})
    if(M_LABEL)
      set(_label ${M_LABEL})
    endif()
    if(WIN32)
      velkrin_wine_test(${_exe} ${_label})
    else()
      list(LENGTH _tests _test_files)
      velkrin_gtest_shards(${_exe} ${_label} ${_test_files})
    endif()
  endif()
endfunction()

# Sources made during the build, in a library of their own with no
# dependencies. A target's custom commands wait until everything it links is
# built, and all its objects wait for its custom commands: a generated source
# in a module would hold the module's whole compilation until every library
# below it is linked.
function(velkrin_generated_sources lib)
  set(_gen ${lib}_generated)
  add_library(${_gen} STATIC ${ARGN})
  target_include_directories(${_gen} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${_gen} PRIVATE ${VELKRIN_WARNINGS})
  target_link_libraries(${lib} PRIVATE ${_gen})
endfunction()

# A sanitized test program costs about a second of start-up, so one process
# per test case spent most of ctest's time starting programs. Each program
# runs instead as shards of about three source files' worth of cases (gtest's
# own sharding: case i in shard i mod N), in parallel under ctest. A failing
# shard's output names its failing cases; run one case with --gtest_filter.
function(velkrin_gtest_shards exe label test_files)
  math(EXPR _shards "(${test_files} + 2) / 3")
  math(EXPR _last "${_shards} - 1")
  foreach(_i RANGE ${_last})
    add_test(NAME ${exe}_${_i} COMMAND ${exe} --gtest_print_time=1)
    set_tests_properties(${exe}_${_i} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_i}")
  endforeach()
endfunction()

# The Windows build runs each test program as one ctest under wine (the
# emulator, scripts/wine-run.sh): a wine process costs about a second to
# start, so one per test case would spend minutes on start-up alone. The
# programs share one prefix and one wineserver, set up and stopped by the
# wine_start and wine_stop fixtures. Without wine the programs are only built.
# A whole program gets twenty minutes: wine's file calls are slow, and tests
# that make ten thousand files take minutes on a busy machine.
function(velkrin_wine_test exe label)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  add_test(NAME ${exe} COMMAND ${exe} --gtest_print_time=0)
  set_tests_properties(${exe} PROPERTIES LABELS "wine;${label}" TIMEOUT 1200
    FIXTURES_REQUIRED wine ENVIRONMENT "VELKRIN_WINEPREFIX=${VELKRIN_WINEPREFIX}")
endfunction()

function(velkrin_wine_fixtures)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  add_test(NAME wine_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
  add_test(NAME wine_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 300
    ENVIRONMENT "VELKRIN_WINEPREFIX=${VELKRIN_WINEPREFIX}")
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine TIMEOUT 60
    ENVIRONMENT "VELKRIN_WINEPREFIX=${VELKRIN_WINEPREFIX}")
endfunction()
