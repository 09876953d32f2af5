# Helpers shared by every CMakeLists of the project.

# Every executable of ours replaces the global allocator with the wiping one,
# except in sanitizer builds, whose runtimes own operator new and delete.
# With the shared library the executable's operators are the ones the
# library binds to as well: it defines none of its own, and the dynamic
# linker resolves its references through the executable first
# (tests/security/allocator_binding_test.cpp checks both).
function(fennelstow_use_wiping_allocator target)
  if(NOT FENNELSTOW_SANITIZE)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:wiping_new>)
  endif()
endfunction()

# fennelstow_test(NAME name LABEL label SOURCES ... [LIBS ...] [ARGS ...])
# A GoogleTest executable registered with ctest under its module's label.
# LIBS names the static libraries (app_lib, app_foundation,
# confidential_security); every test links their shared copies in the end
# (fennelstow_link_shared_libraries below).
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

# The application's libraries come twice from the same objects: static, for
# the programs that are shipped and must stand alone, and shared, for
# everything else (tests, probes, the harness, tools, benchmarks), which
# would otherwise each carry a whole copy of the application with its debug
# information and cost a long link.
set(FENNELSTOW_SHARED_TWINS app_lib app_foundation confidential_security)

# The targets, besides the libraries themselves, that link the static
# libraries: the shipped programs.
set_property(GLOBAL PROPERTY FENNELSTOW_SELF_CONTAINED_TARGETS "")
function(fennelstow_self_contained target)
  set_property(GLOBAL APPEND PROPERTY FENNELSTOW_SELF_CONTAINED_TARGETS ${target})
endfunction()

# fennelstow_shared_twin(static output_name): <static>_shared, a shared
# library holding every object of <static>, with the same usage requirements
# and link dependencies (the other twinned libraries swapped for their shared
# copies). Called once the static library's dependencies are complete.
function(fennelstow_shared_twin static output_name)
  set(twin ${static}_shared)
  # A shared library needs a source of its own; the objects come from the
  # static library whole.
  set(empty ${CMAKE_CURRENT_BINARY_DIR}/${twin}.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// The objects of ${static}, linked whole.\n")
  add_library(${twin} SHARED ${empty})
  set_target_properties(${twin} PROPERTIES OUTPUT_NAME ${output_name}
    LINK_DEPENDS $<TARGET_FILE:${static}>)
  add_dependencies(${twin} ${static})
  target_link_libraries(${twin} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,$<TARGET_FILE:${static}>>")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${static} ${property})
    if(items)
      _fennelstow_to_twins(items)
      set_property(TARGET ${twin} APPEND PROPERTY ${property} ${items})
    endif()
  endforeach()
  foreach(property INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                   COMPILE_FEATURES LINK_OPTIONS LINK_DIRECTORIES)
    get_target_property(items ${static} INTERFACE_${property})
    if(items)
      set_property(TARGET ${twin} APPEND PROPERTY INTERFACE_${property} ${items})
    endif()
  endforeach()
endfunction()

# Swaps the twinned static libraries in a list of link items (plain or
# wrapped in $<LINK_ONLY:...>) for their shared copies.
function(_fennelstow_to_twins list_var)
  list(JOIN FENNELSTOW_SHARED_TWINS "|" names)
  set(mapped)
  foreach(item IN LISTS ${list_var})
    string(REGEX REPLACE "^(\\$<LINK_ONLY:)?(${names})(>)?$" "\\1\\2_shared\\3" item "${item}")
    list(APPEND mapped "${item}")
  endforeach()
  set(${list_var} "${mapped}" PARENT_SCOPE)
endfunction()

# Run once the whole project is configured: every target of every folder,
# except the libraries and the self-contained programs, links the shared
# copies instead of the static libraries. New tests, probes and tools need
# nothing of their own for it.
function(fennelstow_link_shared_libraries)
  get_property(self_contained GLOBAL PROPERTY FENNELSTOW_SELF_CONTAINED_TARGETS)
  set(skip ${FENNELSTOW_SHARED_TWINS} ${self_contained})
  foreach(static IN LISTS FENNELSTOW_SHARED_TWINS)
    list(APPEND skip ${static}_shared)
  endforeach()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(target IN_LIST skip)
        continue()
      endif()
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(items ${target} ${property})
        if(items)
          _fennelstow_to_twins(items)
          set_property(TARGET ${target} PROPERTY ${property} ${items})
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
