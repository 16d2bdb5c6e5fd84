# velsar_component(NAME DEPS...): a static library from the .cpp files of the current source
# directory, named velsar_NAME, with the source root on its include path.
function(velsar_component name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(velsar_${name} STATIC ${sources})
  target_include_directories(velsar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velsar_${name} PUBLIC ${ARGN})
endfunction()

# velsar_tsan_suppressions(TARGET): in a ThreadSanitizer build, compiles the suppressions for the
# libraries built without it into the program TARGET.
# The list lives once, in testing/tsan/suppressions.txt; it is made into a string literal here.
function(velsar_tsan_suppressions target)
  if(VELSAR_SANITIZE STREQUAL "thread")
    set(list ${PROJECT_SOURCE_DIR}/testing/tsan/suppressions.txt)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    file(READ ${list} text)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/testing/tsan/suppressions.inc
         CONTENT "R\"velsar_tsan(${text})velsar_tsan\"\n" @ONLY)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/tsan/default_suppressions.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  endif()
endfunction()

# velsar_tests(NAME DEPS...): one GoogleTest executable, velsar_NAME_tests, from the .cpp files of
# the current source directory, registered with CTest.
function(velsar_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(velsar_${name}_tests ${sources})
  target_include_directories(velsar_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(velsar_${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  velsar_tsan_suppressions(velsar_${name}_tests)
  gtest_discover_tests(velsar_${name}_tests DISCOVERY_TIMEOUT 60)
endfunction()
