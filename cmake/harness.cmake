# fennelstow-harness: the application on the headless shell, driven over
# JSON lines (integration and browser tests). Never installed.
file(GLOB FENNELSTOW_HARNESS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/harness/*.cpp)
add_executable(fennelstow-harness ${FENNELSTOW_HARNESS_SOURCES})
target_link_libraries(fennelstow-harness PRIVATE app_lib fennelstow_warnings)
fennelstow_use_wiping_allocator(fennelstow-harness)
