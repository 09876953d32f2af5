#pragma once
// The application menu as GTK widgets: a menu bar above the page.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/menu.h"

typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _GtkMenuShell GtkMenuShell;

namespace app_lib::shell::gtk {

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n", in GTK's accelerator syntax.
// Cmd/Command/Super/Meta mean the Super key, CmdOrCtrl Control (as on every
// platform but macOS). nullopt when the text names no key or an unknown
// modifier.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

struct MenuActions {
  std::function<void(const std::string& id)> item;
  std::function<void(Predefined which)> predefined;
};

// Replaces the bar's entries with the menu's. Predefined entries that only
// mean something on macOS (services, hide, hide others, show all) are left
// out. Accelerators go into `accels`.
void fill_menu_bar(GtkMenuShell* bar, GtkAccelGroup* accels, const Menu& menu, const MenuActions& actions);

}  // namespace app_lib::shell::gtk
