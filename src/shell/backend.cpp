/*
 * Supplies the shared not-found texts and the answers of a back end that has no tray. Creation
 * fails, both tray queries say false, and the setters report the id as not found, which fits
 * because no id can have been created here.
 */
#include "shell/backend.h"

#include <format>

namespace app_lib::shell {

std::string window_not_found(std::string_view label) { return std::format("window `{}` not found", label); }

std::string tray_not_found(std::string_view id) { return std::format("tray `{}` not found", id); }

// Neither the icon nor the handler is kept, so the handler never runs.
std::expected<void, std::string> Backend::create_tray(const TrayIcon&, TrayHandler) {
  return std::unexpected(std::string("this window shell has no tray"));
}
bool Backend::has_tray(std::string_view) { return false; }
std::expected<void, std::string> Backend::set_tray_menu(std::string_view id, const std::vector<MenuItem>&) {
  return std::unexpected(tray_not_found(id));
}
std::expected<void, std::string> Backend::set_tray_title(std::string_view id, std::string_view) {
  return std::unexpected(tray_not_found(id));
}
std::expected<void, std::string> Backend::set_tray_tooltip(std::string_view id, std::string_view) {
  return std::unexpected(tray_not_found(id));
}
std::expected<void, std::string> Backend::set_tray_live(std::string_view id, bool) {
  return std::unexpected(tray_not_found(id));
}
bool Backend::tray_shown(std::string_view) { return false; }

}  // namespace app_lib::shell
