# One static library per component, from every source in its folder; one test
# binary per component, from every source in its test folder. New files are
# picked up on the next build without touching the build scripts.
function(fernhold_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(fernhold_${name} STATIC ${_srcs})
  target_include_directories(fernhold_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fernhold_${name} PUBLIC ${ARG_DEPS})
  add_library(fernhold::${name} ALIAS fernhold_${name})
  # The sanitized test builds compile a library's files six to a unit, which
  # cuts their compile time to a third; the application's own build, the
  # benchmarks' and the fuzz targets' compile each file alone.
  if(FERNHOLD_SANITIZE OR FERNHOLD_TSAN)
    set_target_properties(fernhold_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
endfunction()

function(fernhold_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE fernhold::${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE FERNHOLD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Test files are compiled twelve to a unit, which cuts their build time by
  # more than half (the sanitized builds spend most of it on the same
  # test-framework and library templates). A test file's own names, even in
  # an unnamed namespace, must therefore not clash with another test file's.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  # The tests' own code leaves out the undefined-behaviour sanitizer's null
  # and alignment checks, which cost a quarter of its compile time at -O0; a
  # null access there still stops the address sanitizer. The product's code
  # keeps every check.
  if(FERNHOLD_SANITIZE)
    target_compile_options(test_${name} PRIVATE -fno-sanitize=null,alignment)
  endif()
  # A list inside PROPERTIES would shift every property after it: join it.
  list(JOIN ARG_LABELS "\\;" _extra_labels)
  set(_labels ${name})
  if(_extra_labels)
    string(APPEND _labels "\\;${_extra_labels}")
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${_labels}" TIMEOUT 600)
endfunction()
