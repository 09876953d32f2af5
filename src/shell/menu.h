#pragma once
// The application menu as a plain model: the back end turns it into its own
// widgets. Choosing an ordinary item raises a menu event carrying its id;
// predefined items carry the platform's standard text and action.
#include <string>
#include <utility>
#include <vector>

namespace app_lib::shell {

enum class Predefined {
  about,
  services,
  hide,
  hide_others,
  show_all,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
  close_window,
};

struct MenuItem {
  enum class Kind { item, separator, predefined, submenu };

  Kind kind = Kind::item;
  std::string id;           // item only: the menu event's id
  std::string label;        // item and submenu; predefined: empty means the standard text
  bool enabled = true;      // item and submenu
  std::string accelerator;  // item only, e.g. "CmdOrCtrl+Q"; empty for none
  Predefined predefined = Predefined::about;
  std::vector<MenuItem> children;  // submenu only

  static MenuItem item(std::string id, std::string label, bool enabled = true, std::string accelerator = {}) {
    MenuItem m;
    m.kind = Kind::item;
    m.id = std::move(id);
    m.label = std::move(label);
    m.enabled = enabled;
    m.accelerator = std::move(accelerator);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::separator;
    return m;
  }
  static MenuItem standard(Predefined which, std::string label = {}) {
    MenuItem m;
    m.kind = Kind::predefined;
    m.predefined = which;
    m.label = std::move(label);
    return m;
  }
  static MenuItem submenu(std::string label, std::vector<MenuItem> children, bool enabled = true) {
    MenuItem m;
    m.kind = Kind::submenu;
    m.label = std::move(label);
    m.enabled = enabled;
    m.children = std::move(children);
    return m;
  }

  bool operator==(const MenuItem&) const = default;
};

// The menu bar: its top-level entries are submenus.
struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

// "About", "Cut", ...: the English standard text of a predefined item.
const char* predefined_label(Predefined which) noexcept;

}  // namespace app_lib::shell
