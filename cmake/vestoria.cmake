# vestoria_package([DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [COMMAND_DEPS <targets...>] [NO_UNITY])
#
# Declares the package of the folder whose CMakeLists.txt calls it: one
# static library named after the folder's path under src/ ("src/quarn/pwr/bowl"
# is quarn_pwr_bowl) from every .cpp of the folder except *_test.cpp,
# *_bench.cpp and *_fuzz.cpp, and one GoogleTest executable <target>_test from
# the folder's tests, discovered by CTest. With VESTORIA_FUZZ, each *_fuzz.cpp
# is also a libFuzzer program <target>_<file name>. With VESTORIA_TEST_PACKAGES,
# only the packages it names build tests.
# DEPS are public (what the package's headers need), PRIVATE_DEPS what only
# its .cpp files need, TEST_DEPS what only its tests need. Every package is
# recorded in the global property VESTORIA_PACKAGES, which the executable and
# the benchmarks link. scripts/check-deps checks the three lists against the
# package's includes.
#
# A command package whose worker other packages call gives COMMAND_DEPS: its
# command.cpp (the command's registration and handler) is then a library of
# its own, <target>_command, over the package's library and COMMAND_DEPS, so
# that those packages link the worker alone.
#
# The library and the tests compile as unity batches of VESTORIA_UNITY_BATCH
# files: most of a file's build is the headers it shares with its
# neighbours. Names in a file's anonymous namespace must therefore differ
# from its neighbours'; NO_UNITY builds a package file by file.
#
# Test programs that end with the daemon's detached threads still running,
# where the leak checker's stop-the-world pass can crash: no leak check.
set(VESTORIA_NO_LEAK_CHECK bolvind)

# Test files are built at -O0, which takes half the time of -O2: their own
# code is assertions and set-up; the code under test comes optimised from
# the package libraries.
set(VESTORIA_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O0>)

# One precompiled header for every test program: GoogleTest, GoogleMock and
# the standard headers are half of a small test's build. The test programs
# reuse it, so they must keep this target's flags and definitions.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/test_pch.cpp CONTENT "")
add_library(vestoria_test_pch OBJECT ${PROJECT_BINARY_DIR}/test_pch.cpp)
target_link_libraries(vestoria_test_pch PRIVATE GTest::gmock GTest::gtest)
target_compile_definitions(vestoria_test_pch PRIVATE VESTORIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_options(vestoria_test_pch PRIVATE ${VESTORIA_TEST_OPTIONS})
target_precompile_headers(vestoria_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <random> <set> <span> <string> <string_view> <thread>
  <unordered_map> <variant> <vector>
  <fcntl.h> <sys/stat.h> <unistd.h>)
set_target_properties(vestoria_test_pch PROPERTIES EXCLUDE_FROM_ALL TRUE)

# And one for every package library: {fmt} and the standard headers.
# core/forward defines C library functions itself and goes without.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/lib_pch.cpp CONTENT "")
add_library(vestoria_lib_pch OBJECT ${PROJECT_BINARY_DIR}/lib_pch.cpp)
target_precompile_headers(vestoria_lib_pch PRIVATE
  <fmt/format.h>
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <unordered_map> <variant> <vector>)
set_target_properties(vestoria_lib_pch PROPERTIES EXCLUDE_FROM_ALL TRUE)

set(VESTORIA_UNITY_BATCH 0 CACHE STRING "Files per unity batch (0: one file per compile; the presets use 8)")

function(vestoria_package)
  cmake_parse_arguments(P "NO_UNITY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;COMMAND_DEPS" ${ARGN})
  set(unity OFF)
  if(VESTORIA_UNITY_BATCH GREATER 0 AND NOT P_NO_UNITY)
    set(unity ON)
  endif()
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vestoria_package: unexpected arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  string(REPLACE "/" "_" target "${rel}")
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources "")
  set(tests "")
  set(fuzzers "")
  set(command "")
  foreach(f IN LISTS all_sources)
    if(DEFINED P_COMMAND_DEPS AND f STREQUAL "${dir}/command.cpp")
      set(command ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    elseif(NOT f MATCHES "_bench\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    if(NOT rel MATCHES "^core/forward")
      target_precompile_headers(${target} REUSE_FROM vestoria_lib_pch)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${VESTORIA_UNITY_BATCH})
    if(unity)
      # Inside a batch every file counts as included, and GCC would take a
      # file's own private types in its classes for a header's.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    # Header-only package.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS} ${P_PRIVATE_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VESTORIA_PACKAGES ${target})
  if(command)
    add_library(${target}_command STATIC ${command})
    target_precompile_headers(${target}_command REUSE_FROM vestoria_lib_pch)
    target_link_libraries(${target}_command PRIVATE ${target} ${P_COMMAND_DEPS})
    set_property(GLOBAL APPEND PROPERTY VESTORIA_PACKAGES ${target}_command)
  elseif(DEFINED P_COMMAND_DEPS)
    message(FATAL_ERROR "vestoria_package: COMMAND_DEPS without ${dir}/command.cpp")
  endif()
  if(VESTORIA_TEST_PACKAGES)
    if(sources)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    if(command)
      set_target_properties(${target}_command PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    if(NOT rel IN_LIST VESTORIA_TEST_PACKAGES)
      return()
    endif()
  endif()
  if(VESTORIA_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(name ${f} NAME_WE)
      add_executable(${target}_${name} ${f})
      target_link_libraries(${target}_${name} PRIVATE ${target} ${P_PRIVATE_DEPS})
      target_link_options(${target}_${name} PRIVATE -fsanitize=fuzzer)
      # `fuzzers` builds every entry point and nothing else (CI's fuzz run).
      if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
      endif()
      add_dependencies(fuzzers ${target}_${name})
    endforeach()
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_PRIVATE_DEPS} ${P_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # Tests that read fixtures of the checkout (tests/fake_service, ...).
    target_compile_definitions(${target}_test PRIVATE VESTORIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_compile_options(${target}_test PRIVATE ${VESTORIA_TEST_OPTIONS})
    target_precompile_headers(${target}_test REUSE_FROM vestoria_test_pch)
    set_target_properties(${target}_test PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${VESTORIA_UNITY_BATCH})
    if(unity)
      target_compile_options(${target}_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    if(VESTORIA_SANITIZE)
      # One process per program: an instrumented start costs more than most
      # tests, and the program names the test that fails.
      add_test(NAME ${target}_test COMMAND ${target}_test)
      set_tests_properties(${target}_test PROPERTIES LABELS "unit;${target}" TIMEOUT 1800)
      if(rel IN_LIST VESTORIA_NO_LEAK_CHECK)
        set_tests_properties(${target}_test PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_memcmp=0")
      endif()
    else()
      gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
                           PROPERTIES LABELS "unit;${target}" TIMEOUT 900)
    endif()
  endif()
endfunction()

# Tests that load the 7-Zip libraries (or the executable's other run-time
# neighbours) run from the executable's folder, beside them.
function(vestoria_test_beside_executable target)
  if(TARGET ${target}_test)
    set_target_properties(${target}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    add_dependencies(${target}_test drevko_files)
  endif()
endfunction()

# vestoria_find_library(<var> <name>): sets <var> to the library <name>, or
# to its static archive beside it where static_deps.cmake is in use and one
# exists (start-up then maps and relocates nothing for it).
function(vestoria_find_library var name)
  find_library(${var} NAMES ${name} REQUIRED)
  set(path "${${var}}")
  if(COMMAND vestoria_static_twin)
    vestoria_static_twin(archive "${path}")
    if(archive)
      set(path "${archive}")
    endif()
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
