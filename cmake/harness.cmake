# fennelstow-harness: the application on the headless shell, driven over
# JSON lines (integration and browser tests). Never installed.
file(GLOB FENNELSTOW_HARNESS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/harness/*.cpp)
add_executable(fennelstow-harness ${FENNELSTOW_HARNESS_SOURCES})
target_link_libraries(fennelstow-harness PRIVATE app_lib fennelstow_warnings)
fennelstow_use_wiping_allocator(fennelstow-harness)

# fennelstow-window-automation: the application itself, built for the
# real-window tests only, that lets WebKitWebDriver take the window when
# started with FENNELSTOW_WEBDRIVER_AUTOMATION=1. The shipped fennelstow
# never reads that variable. Never installed.
add_executable(fennelstow-window-automation ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_definitions(fennelstow-window-automation PRIVATE FENNELSTOW_WINDOW_AUTOMATION)
target_link_libraries(fennelstow-window-automation PRIVATE app_lib fennelstow_warnings)
fennelstow_use_wiping_allocator(fennelstow-window-automation)
add_dependencies(fennelstow-window-automation llama-helper)
