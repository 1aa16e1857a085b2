# vemo_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [FULL_LEAK_STACKS])
# FULL_LEAK_STACKS: in the sanitizer build, record whole allocation stacks, so that leaks of a
# library's own start-up (which fast unwinding cannot trace past the library) match the
# suppressions.
# One GoogleTest executable per behaviour area; CTest discovers its cases.
# A case that runs this long is stuck: it fails rather than holding up the whole run.
set(VEMO_UNIT_TEST_TIMEOUT 300)

function(vemo_add_test name)
  cmake_parse_arguments(ARG "FULL_LEAK_STACKS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VEMO_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${VEMO_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR}/tests)
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
  # Discovery passes its PROPERTIES on flattened, so a second label or a second variable would be
  # read as a property name. A script that CTest runs after the discovered tests sets them whole.
  set(environment "VEMO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEMO_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(VEMO_SANITIZE)
    string(APPEND environment ";LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
    string(APPEND environment ";UBSAN_OPTIONS=print_stacktrace=1")
    if(ARG_FULL_LEAK_STACKS)
      string(APPEND environment ";ASAN_OPTIONS=fast_unwind_on_malloc=0")
    endif()
  endif()
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\"\n"
    "    ENVIRONMENT \"${environment}\" TIMEOUT ${VEMO_UNIT_TEST_TIMEOUT})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
