#pragma once
// The tray icon on Linux: a StatusNotifier item (AppIndicator) with a GTK
// menu exported over D-Bus. Main thread only.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace app_lib::shell::gtk {

class StatusItem {
 public:
  // Fails when the session bus has no StatusNotifier watcher with a host
  // registered: nothing would show the item.
  static std::expected<std::unique_ptr<StatusItem>, std::string> create(const TrayIcon& icon, TrayHandler on_select);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  const std::string& id() const noexcept { return id_; }
  void set_menu(const std::vector<MenuItem>& menu);
  void set_title(std::string_view title);
  void set_tooltip(std::string_view tooltip);
  void set_live(bool live);
  // Registered with the watcher now.
  bool shown() const;
  // Drops the handler (and what it refers to) once no more clicks can come.
  void release_handler();

  void selected(const char* item_id) const;

 private:
  StatusItem() = default;
  bool build_indicator();
  void drop_indicator();
  void apply_menu();
  static int check_registered(void* data);

  std::string id_;
  AppIndicator* indicator_ = nullptr;
  TrayHandler on_select_;
  std::filesystem::path icon_dir_;
  // The shared session bus, held while the item lives: releasing its last
  // reference closes it under the indicator, which connects to it later.
  GDBusConnection* bus_ = nullptr;
  // What the item shows, kept to build it again.
  std::vector<MenuItem> menu_;
  std::string title_;
  std::string tooltip_;
  bool live_ = false;
  unsigned watchdog_ = 0;
  int rebuilds_ = 0;
};

}  // namespace app_lib::shell::gtk
