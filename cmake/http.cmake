# HTTP client (libcurl, in app_foundation with the rest of src/common) and
# the URL Standard parser ada for the link checks and for addresses shown in
# the log (src/common). Debian ships ada's library as libada-url0; upstream
# builds call it libada.
pkg_check_modules(FENNELSTOW_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(app_foundation PRIVATE PkgConfig::FENNELSTOW_CURL)

find_path(ADA_INCLUDE_DIR ada.h REQUIRED)
find_library(ADA_LIB NAMES ada ada-url0 REQUIRED)
target_include_directories(app_foundation SYSTEM PRIVATE ${ADA_INCLUDE_DIR})
target_link_libraries(app_foundation PRIVATE ${ADA_LIB})
target_include_directories(app_lib SYSTEM PRIVATE ${ADA_INCLUDE_DIR})
target_link_libraries(app_lib PRIVATE ${ADA_LIB})
