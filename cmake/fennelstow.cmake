# Helpers shared by every CMakeLists of the project.

# Every executable of ours replaces the global allocator with the wiping one,
# except in sanitizer builds, whose runtimes own operator new and delete.
function(fennelstow_use_wiping_allocator target)
  if(NOT FENNELSTOW_SANITIZE)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:wiping_new>)
  endif()
endfunction()

# fennelstow_test(NAME name LABEL label SOURCES ... [LIBS ...] [ARGS ...])
# A GoogleTest executable registered with ctest under its module's label.
function(fennelstow_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main fennelstow_warnings)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  fennelstow_use_wiping_allocator(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()
