# The notebook's repositories lower-case and trim text with ICU (full case
# mapping, the White_Space property).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(app_lib PUBLIC PkgConfig::ICU)
