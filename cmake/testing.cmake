# GoogleTest: Debian's package natively; built from Debian's googletest sources for MinGW.
include(CTest)
if(NOT BUILD_TESTING)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

include(GoogleTest)

# dorvex_add_test(NAME src... [LIBS lib...] [TIMEOUT s]): one test program; each of its tests is
# its own ctest entry, named NAME.Suite.Test, labelled NAME (`ctest -L NAME` runs the program's
# tests, `ctest -R` picks one), with the time bound TIMEOUT (300 s by default) each. The tests are
# listed when ctest starts (--gtest_list_tests), so building never runs a test program, nor Wine:
# under MinGW ctest lists and runs them through Wine (the cross-compiling emulator).
# A program's tests run one at a time, as they did in one process, beside other programs' tests:
# many of them bound the time a component takes on the wall clock (a reconnect within 100 ms),
# and a run of one program's tests all at once crowds those out.
function(dorvex_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} dorvex_recordings GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A listing under Wine on a loaded machine takes seconds, not the default five.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX ${name}.
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name} RESOURCE_LOCK ${name})
  # What dorvex_test_properties gives the program's tests, applied once they are listed.
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _dorvex_write_test_properties ${name} [[${_file}]])")
endfunction()

# dorvex_test_properties(NAME PROPERTY value [PROPERTY value]...): set_tests_properties for every
# test of the program NAME. A value is one argument, semicolons and generator expressions
# included (ENVIRONMENT "A=1;B=2").
function(dorvex_test_properties name)
  math(EXPR _last "${ARGC} - 1")
  foreach(_i RANGE 1 ${_last} 2)
    math(EXPR _v "${_i} + 1")
    if(_v GREATER _last)
      message(FATAL_ERROR "dorvex_test_properties(${name}): ${ARGV${_i}} has no value")
    endif()
    set_property(TARGET ${name} APPEND_STRING PROPERTY DORVEX_TEST_PROPERTIES
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ${ARGV${_i}} [==[${ARGV${_v}}]==])\n")
  endforeach()
endfunction()

function(_dorvex_write_test_properties name file)
  get_target_property(_set ${name} DORVEX_TEST_PROPERTIES)
  if(NOT _set)
    set(_set "")
  endif()
  file(GENERATE OUTPUT ${file} CONTENT "if(${name}_TESTS)\n${_set}endif()\n")
endfunction()
