# Desktop notifications: libnotify on the session bus.
pkg_check_modules(FENNELSTOW_LIBNOTIFY REQUIRED IMPORTED_TARGET GLOBAL libnotify)
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_LIBNOTIFY)
