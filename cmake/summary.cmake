# summary module: language identification. CLD2 ships no pkg-config file;
# its headers live under the default include path (<cld2/public/...>).
find_library(FENNELSTOW_CLD2 cld2 REQUIRED)
target_link_libraries(app_lib PUBLIC ${FENNELSTOW_CLD2})
