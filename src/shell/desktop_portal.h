#pragma once
// Links and folders opened on the person's desktop through its portal
// (org.freedesktop.portal.OpenURI on the session bus), which hands them to
// the browser and file manager the person chose. Nothing is started here:
// the programs beside this application may not be the desktop's own (a
// build root's xdg-open would open its own browser), so the portal is the
// one way out. A folder goes as an open descriptor, so what the portal
// receives is the folder that was checked, not a path read again later.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/opener.h"

namespace app_lib::shell::opener {

// The error texts a person reads after "Failed to open URL: " or "Failed to
// open folder: ".
inline constexpr std::string_view kNoSessionBus =
    "there is no desktop session bus to reach (DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus "
    "does not exist), so the desktop cannot be asked to open it";
inline constexpr std::string_view kNoPortal =
    "no desktop portal answers on the session bus, so the desktop cannot be asked to open it. Install "
    "xdg-desktop-portal and the portal of your desktop (for example xdg-desktop-portal-gtk or "
    "xdg-desktop-portal-kde), then try again";
inline constexpr std::string_view kPortalWithoutOpenUri =
    "the desktop portal on the session bus cannot open links or folders (it has no OpenURI portal)";

class PortalOpener final : public Opener {
 public:
  // nullopt: the session bus of the environment (DBUS_SESSION_BUS_ADDRESS,
  // else $XDG_RUNTIME_DIR/bus). No bus is ever started for the call.
  explicit PortalOpener(std::optional<std::string> bus_address = std::nullopt);

  // OpenURI with the link; only https links.
  std::expected<void, std::string> open_url(std::string_view url) override;
  // OpenFile with a descriptor of the folder (the desktop opens a folder in
  // its file manager); only absolute paths of folders.
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;

 private:
  std::optional<std::string> bus_address_;
};

}  // namespace app_lib::shell::opener
