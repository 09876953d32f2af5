#pragma once
// The tray icon as a plain model, like the menu and dialog layers: the back
// end turns it into its platform's status item. Its menu holds items and
// separators only; choosing an item calls the tray's own handler (never the
// application menu's), on the main thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu.h"

namespace app_lib::shell {

struct TrayIcon {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  // The glyph as SVG, drawn in one colour; the back end recolours it to
  // suit the panel.
  std::string icon_svg;
};

using TrayHandler = std::function<void(std::string_view item_id)>;

}  // namespace app_lib::shell
