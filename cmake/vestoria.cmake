# vestoria_package([DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [COMMAND_DEPS <targets...>] [NO_UNITY])
#
# Declares the package of the folder whose CMakeLists.txt calls it: one
# static library named after the folder's path under src/ ("src/quarn/pwr/bowl"
# is quarn_pwr_bowl) from every .cpp of the folder except *_test.cpp,
# *_bench.cpp and *_fuzz.cpp, and one GoogleTest executable <target>_test from
# the folder's tests, discovered by CTest. With VESTORIA_FUZZ, each *_fuzz.cpp
# is instead a libFuzzer program <target>_<file name> and no test is built.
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
# A sanitized build (VESTORIA_SANITIZE) checks the code that reads outside
# bytes: the decoders, archive readers, wire format and JSON, the executable
# and disk-image readers and the peer network's parsers. It builds and runs
# the tests of the packages below (a folder and everything under it) and
# everything else only as their dependencies, to keep CI's second build small.
set(VESTORIA_SANITIZED_PACKAGES
  core zolder vartl lzma tessel quarn/wire quarn/pwr keplin trund
  cormil ombrel plover p2p/mdns p2p/host p2p/impl diskcache
  endpoints/launch/manifest)


# Test files are built at -O1, which halves their build: their own code is
# assertions and set-up; the code under test comes optimised from the
# package libraries.
set(VESTORIA_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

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
    target_link_libraries(${target}_command PRIVATE ${target} ${P_COMMAND_DEPS})
    set_property(GLOBAL APPEND PROPERTY VESTORIA_PACKAGES ${target}_command)
  elseif(DEFINED P_COMMAND_DEPS)
    message(FATAL_ERROR "vestoria_package: COMMAND_DEPS without ${dir}/command.cpp")
  endif()
  if(VESTORIA_SANITIZE)
    if(sources)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    if(command)
      set_target_properties(${target}_command PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    set(checked FALSE)
    foreach(prefix IN LISTS VESTORIA_SANITIZED_PACKAGES)
      if(rel STREQUAL prefix OR rel MATCHES "^${prefix}/")
        set(checked TRUE)
      endif()
    endforeach()
    if(NOT checked)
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
    return()
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_PRIVATE_DEPS} ${P_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # Tests that read fixtures of the checkout (tests/fake_service, ...).
    target_compile_definitions(${target}_test PRIVATE VESTORIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_compile_options(${target}_test PRIVATE ${VESTORIA_TEST_OPTIONS})
    set_target_properties(${target}_test PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${VESTORIA_UNITY_BATCH})
    if(unity)
      target_compile_options(${target}_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "unit;${target}" TIMEOUT 900)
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
