# vestoria_package(<target> DIR <src-relative folder> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# One static library per package folder: every .cpp of the folder except
# *_test.cpp, *_bench.cpp and *_fuzz.cpp. The folder's *_test.cpp files make
# one GoogleTest executable, <target>_test, discovered by CTest.
function(vestoria_package target)
  cmake_parse_arguments(P "" "DIR" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${P_DIR})
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(NOT f MATCHES "_(bench|fuzz)\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    # Header-only package.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS} ${P_PRIVATE_DEPS})
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_PRIVATE_DEPS} ${P_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "unit;${target}")
  endif()
endfunction()
