# Private cloud: the developer tool that checks an Intel quote against its
# collateral with the application's own verifier (not installed).
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/quote_check ${CMAKE_BINARY_DIR}/tools/quote_check)
