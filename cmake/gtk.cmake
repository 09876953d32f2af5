# The desktop window shell: GTK 3 and WebKitGTK 4.1 (src/shell/gtk/). The
# bridge's page scripts are compiled in with #embed from their own files.
# The targets are global so the back end's tests can link them too.
pkg_check_modules(FENNELSTOW_GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(FENNELSTOW_WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_GTK3 PkgConfig::FENNELSTOW_WEBKITGTK)
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/shell/gtk/bridge.cpp APPEND PROPERTY OBJECT_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/shell/gtk/bridge.js ${PROJECT_SOURCE_DIR}/src/shell/gtk/bridge_relay.js)
# The tray icon: a StatusNotifier item through libayatana-appindicator.
pkg_check_modules(FENNELSTOW_APPINDICATOR REQUIRED IMPORTED_TARGET GLOBAL ayatana-appindicator3-0.1)
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_APPINDICATOR)
