/*
 * Builds a GTK menu bar from the shell's own menu description and turns its shortcut texts into
 * GTK's notation. fill_menu_bar empties the bar and add_items refills it, calling itself for
 * submenus. Each clickable entry gets its own ItemAction, which on_activate reads to choose the
 * callback and which is freed with the signal connection. A shortcut that gtk_accelerator cannot
 * translate does not fail the menu: the entry is built without one.
 */
#include "shell/gtk/menu_bar.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace app_lib::shell::gtk {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char outside ASCII can have.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "CmdOrCtrl" means Control here, while a plain "Cmd" means the Super key. The results are in the
// notation gtk_accelerator_parse reads.
std::optional<std::string> modifier(std::string_view token) {
  const auto name = lower(token);
  if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") return "<Control>";
  if (name == "cmd" || name == "command" || name == "super" || name == "meta") return "<Super>";
  if (name == "alt" || name == "option") return "<Alt>";
  if (name == "shift") return "<Shift>";
  return std::nullopt;
}

std::optional<std::string> key(std::string_view token) {
  if (token.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(token.front());
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    // GTK's parser knows punctuation by key name, not by character, so ',' has to become "comma".
    static constexpr std::array<std::pair<char, const char*>, 13> kPunctuation = {{
        {',', "comma"}, {'.', "period"}, {'/', "slash"}, {';', "semicolon"}, {'\'', "apostrophe"},
        {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"}, {'-', "minus"}, {'=', "equal"},
        {'`', "grave"}, {'+', "plus"}, {' ', "space"},
    }};
    for (const auto& [ch, name] : kPunctuation) {
      if (ch == token.front()) return std::string(name);
    }
    return std::nullopt;
  }
  const auto name = lower(token);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kNamed = {{
      {"enter", "Return"},       {"return", "Return"},      {"esc", "Escape"},       {"escape", "Escape"},
      {"space", "space"},        {"tab", "Tab"},            {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"},         {"insert", "Insert"},      {"home", "Home"},        {"end", "End"},
      {"pageup", "Page_Up"},     {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},
      {"left", "Left"},          {"right", "Right"},        {"arrowup", "Up"},       {"arrowdown", "Down"},
      {"arrowleft", "Left"},     {"arrowright", "Right"},   {"plus", "plus"},        {"minus", "minus"},
  }};
  for (const auto& [from, to] : kNamed) {
    if (from == name) return std::string(to);
  }
  // For "f12", n goes from 1 to 12 and gives "F12"; "f0" and "f25" fail the range check, and "fn"
  // fails at its second character. A lone "f" was already taken as a letter above.
  if (name.size() >= 2 && name.size() <= 3 && name.front() == 'f') {
    int n = 0;
    for (char c : std::string_view(name).substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

// Holds its own copy of the callbacks, so it does not depend on the MenuActions passed to
// fill_menu_bar staying alive. The predefined flag says which of id and which counts.
struct ItemAction {
  MenuActions actions;
  bool predefined = false;
  std::string id;
  Predefined which = Predefined::about;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto& action = *static_cast<const ItemAction*>(data);
  if (action.predefined) {
    // An empty callback is skipped, since calling an empty std::function throws.
    if (action.actions.predefined) action.actions.predefined(action.which);
  } else if (action.actions.item) {
    action.actions.item(action.id);
  }
}

void connect(GtkWidget* widget, ItemAction action) {
  // GTK owns the ItemAction from here: the destroy notifier deletes it when the connection goes,
  // at the latest with the widget.
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_activate), new ItemAction(std::move(action)),
      [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags{});
}

bool macos_only(Predefined which) {
  return which == Predefined::services || which == Predefined::hide || which == Predefined::hide_others ||
         which == Predefined::show_all;
}

void add_items(GtkMenuShell* shell, GtkAccelGroup* accels, const std::vector<MenuItem>& items,
               const MenuActions& actions) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::item: {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        // An entry without a usable shortcut, or a menu built with a null accels, simply gets
        // none. GTK_ACCEL_VISIBLE shows the shortcut beside the label.
        if (auto accel = gtk_accelerator(item.accelerator); accel && accels != nullptr) {
          guint keyval = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(accel->c_str(), &keyval, &mods);
          if (keyval != 0) gtk_widget_add_accelerator(widget, "activate", accels, keyval, mods, GTK_ACCEL_VISIBLE);
        }
        // The last value is only a filler; on_activate ignores it when predefined is false.
        connect(widget, ItemAction{actions, false, item.id, Predefined::about});
        break;
      }
      case MenuItem::Kind::predefined: {
        // This continues the outer loop, before a widget exists. A break would leave only the
        // switch and append a null widget.
        if (macos_only(item.predefined)) continue;
        const std::string label = item.label.empty() ? predefined_label(item.predefined) : item.label;
        widget = gtk_menu_item_new_with_label(label.c_str());
        connect(widget, ItemAction{actions, true, {}, item.predefined});
        break;
      }
      case MenuItem::Kind::submenu: {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        GtkWidget* submenu = gtk_menu_new();
        if (accels != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
        // Nested submenus are filled to any depth with the same accelerator group and callbacks.
        // The parent entry itself is not connected, as opening a submenu is no action.
        add_items(GTK_MENU_SHELL(submenu), accels, item.children, actions);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
    }
    // GTK 3 widgets start hidden, so each entry must be shown explicitly.
    gtk_widget_show(widget);
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

// The last token is the key and those before it must be modifiers: "CmdOrCtrl+Shift+S" becomes
// "<Control><Shift>s". "Ctrl++" loses its "++", leaving "Ctrl", then gets "+" back as the key and
// becomes "<Control>plus". An unknown token, or an empty one as in "Ctrl+", gives nullopt.
std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  if (accelerator.empty()) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::string_view rest = accelerator;
  // "Ctrl++" names the plus key.
  bool plus_key = false;
  if (rest.size() >= 2 && rest.ends_with("++")) {
    plus_key = true;
    rest.remove_suffix(2);
  }
  for (;;) {
    const auto at = rest.find('+');
    // Without a further '+', at is npos and substr takes the whole rest, so tokens holds at least
    // one entry and back() below is valid.
    tokens.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (plus_key) tokens.push_back("+");
  std::string out;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto mod = modifier(tokens[i]);
    if (!mod) return std::nullopt;
    // Two spellings of one modifier count once: "Ctrl+Control+S" gives "<Control>s".
    if (out.find(*mod) == std::string::npos) out += *mod;
  }
  auto name = key(tokens.back());
  if (!name) return std::nullopt;
  return out + *name;
}

void fill_menu_bar(GtkMenuShell* bar, GtkAccelGroup* accels, const Menu& menu, const MenuActions& actions) {
  // The returned list is separate from the container's own, so children can be destroyed while
  // walking it. g_list_free releases just the list; destroying the old entries also frees their
  // ItemActions.
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* child = children; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  add_items(bar, accels, menu.items, actions);
}

}  // namespace app_lib::shell::gtk
