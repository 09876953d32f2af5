# notes module: libraries, targets and fixtures it needs beyond app_lib.

# The sidecar is also looked for under a name carrying the build's target.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu" FENNELSTOW_TARGET_TRIPLE)
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/summary/summary_engine/sidecar.cpp
  APPEND PROPERTY COMPILE_DEFINITIONS FENNELSTOW_TARGET_TRIPLE="${FENNELSTOW_TARGET_TRIPLE}")

# llama-helper: the sidecar that runs a built-in GGUF model for one request.
pkg_check_modules(FENNELSTOW_LLAMA REQUIRED IMPORTED_TARGET GLOBAL llama)

# The architectures the installed libllama knows, as a table in
# app_foundation: a notes model naming another one is never offered as ready.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/llama_architectures ${CMAKE_BINARY_DIR}/tools/llama_architectures)
set(FENNELSTOW_LLAMA_ARCHITECTURES_CPP ${FENNELSTOW_GENERATED_DIR}/llama_architectures.cpp)
add_custom_command(
  OUTPUT ${FENNELSTOW_LLAMA_ARCHITECTURES_CPP}
  # A sanitizer build's tool need not answer for libllama's own leaks.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:llama_architectures> ${FENNELSTOW_LLAMA_ARCHITECTURES_CPP}
  DEPENDS llama_architectures
  COMMENT "Listing the model architectures of the installed libllama"
  VERBATIM)
target_sources(app_foundation PRIVATE ${FENNELSTOW_LLAMA_ARCHITECTURES_CPP})
add_executable(llama-helper
  ${PROJECT_SOURCE_DIR}/sidecar/main.cpp
  ${PROJECT_SOURCE_DIR}/sidecar/generate.cpp
  ${PROJECT_SOURCE_DIR}/src/summary/summary_engine/sidecar.cpp
  ${PROJECT_SOURCE_DIR}/src/summary/summary_engine/models.cpp)
target_include_directories(llama-helper PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sidecar)
target_link_libraries(llama-helper PRIVATE app_foundation confidential_security PkgConfig::FENNELSTOW_LLAMA fennelstow_warnings)
fennelstow_use_wiping_allocator(llama-helper)
fennelstow_self_contained(llama-helper)
# Installed beside the application, which finds it there.
set_target_properties(llama-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(fennelstow llama-helper)
