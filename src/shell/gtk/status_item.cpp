/*
 * Shows a tray item through the appindicator library and sees to it that it gets registered.
 * create first asks the session bus for a watcher with a host, then writes two SVG icons to a
 * temporary folder, builds the indicator and starts a one-second timer that rebuilds it until it
 * is registered or the tries run out. The setters store what they are given before touching the
 * indicator, so build_indicator can restore it after drop_indicator. A click runs from on_activate
 * through selected to the handler given to create.
 */
#include "shell/gtk/status_item.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/log.h"

namespace app_lib::shell::gtk {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::gtk";
constexpr char kIconName[] = "fennelstow-tray-symbolic";
constexpr char kLiveIconName[] = "fennelstow-tray-live";
constexpr char kItemIdKey[] = "fennelstow-tray-item";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 2000;
constexpr guint kRegistrationCheckMs = 1000;
constexpr int kMaxRebuilds = 5;
// The guide keeps the label's width steady as the clock's digits change.
constexpr char kLabelGuide[] = "88:88:88";

// Takes the error over and frees it, so the caller must not use the pointer again; null gives a
// stock text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The menu exporter reads "_" as a mnemonic marker; a version text may hold one.
std::string literal_label(std::string_view label) {
  // Doubling the marker shows it literally: "1.0_rc" becomes "1.0__rc".
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

bool write_file(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string recoloured(std::string svg, std::string_view colour) {
  // With "#e01b24", fill="#000" becomes fill="#e01b24". The search goes on after the inserted
  // colour, so a replacement is never itself searched.
  for (std::size_t at = 0; (at = svg.find("#000", at)) != std::string::npos; at += colour.size()) {
    svg.replace(at, 4, colour);
  }
  return svg;
}

// Runs for entries that apply_menu left enabled; the id is the copy it attached to the widget.
void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* self = static_cast<const StatusItem*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id != nullptr) self->selected(id);
}

}  // namespace

namespace {

// The session bus when a StatusNotifier host is there to show items; the
// error says why not.
std::expected<GDBusConnection*, std::string> bus_with_status_notifier_host() {
  // Without an address GLib would start a bus of its own (autolaunch),
  // which no host could be listening on.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  // GLib can also find the bus by the socket in the runtime folder, so either one is enough to go
  // on. The error_code overload keeps exists from throwing.
  if ((address == nullptr || *address == '\0') &&
      (runtime_dir == nullptr || *runtime_dir == '\0' ||
       !std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ignored))) {
    return std::unexpected(std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
  }
  GError* error = nullptr;
  // The connection is shared within the process. The reference gained here is released on each
  // failure below and passes to the caller on success.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected("no session bus: " + take_error(error));
  // The bus itself is asked first: a call to an absent watcher's name could make the bus try to
  // start one.
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                                                &error);
  if (owner == nullptr) {
    g_object_unref(bus);
    return std::unexpected("cannot ask the session bus for a status notifier watcher: " + take_error(error));
  }
  gboolean has_owner = FALSE;
  g_variant_get(owner, "(b)", &has_owner);
  g_variant_unref(owner);
  if (!has_owner) {
    g_object_unref(bus);
    return std::unexpected(std::string("no status notifier watcher is running on the session bus"));
  }
  GVariant* host = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (host == nullptr) {
    g_object_unref(bus);
    return std::unexpected("cannot ask the status notifier watcher for a host: " + take_error(error));
  }
  GVariant* value = nullptr;
  // The property comes wrapped in a variant, and "(v)" does not fix the type inside, so that is
  // checked before a boolean is read.
  g_variant_get(host, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value) != FALSE;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(host);
  if (!registered) {
    g_object_unref(bus);
    return std::unexpected(std::string("no status notifier host is registered"));
  }
  return bus;
}

}  // namespace

std::expected<std::unique_ptr<StatusItem>, std::string> StatusItem::create(const TrayIcon& icon, TrayHandler on_select) {
  auto bus = bus_with_status_notifier_host();
  if (!bus) return std::unexpected(bus.error());

  std::unique_ptr<StatusItem> item(new StatusItem());
  // The item owns the bus reference from here on: an early return below destroys the item, and its
  // destructor releases the bus and removes the icon folder if one was made.
  item->bus_ = *bus;
  item->id_ = icon.id;
  item->on_select_ = std::move(on_select);
  // The host loads the icons by name from this folder.
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("fennelstow-tray-XXXXXX", &error);
  if (dir == nullptr) return std::unexpected("cannot make the tray icon folder: " + take_error(error));
  item->icon_dir_ = dir;
  g_free(dir);
  if (!write_file(item->icon_dir_ / (std::string(kIconName) + ".svg"), icon.icon_svg) ||
      !write_file(item->icon_dir_ / (std::string(kLiveIconName) + ".svg"), recoloured(icon.icon_svg, "#e01b24"))) {
    return std::unexpected("cannot write the tray icon into " + item->icon_dir_.string());
  }

  item->tooltip_ = icon.tooltip;
  item->menu_ = icon.menu;
  if (!item->build_indicator()) return std::unexpected(std::string("cannot create the status notifier item"));
  // The timer keeps a plain pointer to the item. Moving the unique_ptr leaves the item where it
  // is, and the destructor removes the timer.
  item->watchdog_ = g_timeout_add(kRegistrationCheckMs, &StatusItem::check_registered, item.get());
  return item;
}

// Works from the stored fields alone, so it serves both create and a rebuild. The names cross
// over: tooltip_ becomes the library's title, and title_ becomes its label, the text beside the
// icon.
bool StatusItem::build_indicator() {
  // The library marks its constructors deprecated in favour of a GLib-only
  // successor that the build root does not carry; they still work as documented.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  indicator_ = app_indicator_new_with_path(id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_dir_.c_str());
#pragma GCC diagnostic pop
  if (indicator_ == nullptr) return false;
  app_indicator_set_attention_icon_full(indicator_, kLiveIconName, tooltip_.c_str());
  apply_menu();
  app_indicator_set_title(indicator_, tooltip_.c_str());
  if (!title_.empty()) app_indicator_set_label(indicator_, title_.c_str(), kLabelGuide);
  // Live is expressed as the attention status, which makes the host show the recoloured icon set
  // above.
  app_indicator_set_status(indicator_, live_ ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

void StatusItem::drop_indicator() {
  if (indicator_ == nullptr) return;
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  // Disposed at once: callbacks of the library may still hold references,
  // and its objects must leave the bus before an item with the same id is
  // built again.
  g_object_run_dispose(G_OBJECT(indicator_));
  g_object_unref(indicator_);
  indicator_ = nullptr;
}

// The library may look for the watcher before its own bus connection is
// ready; it then never registers the item and never tries again. An item
// still unregistered after a while is built anew, a few times at most.
gboolean StatusItem::check_registered(gpointer data) {
  auto* self = static_cast<StatusItem*>(data);
  // Clearing watchdog_ goes with each G_SOURCE_REMOVE; the destructor would otherwise remove a
  // source id that no longer exists.
  if (self->shown()) {
    self->watchdog_ = 0;
    return G_SOURCE_REMOVE;
  }
  // The limit is tested before the count goes up: the ticks at about 1 to 5 seconds rebuild, and
  // the one at 6 gives up.
  if (self->rebuilds_ >= kMaxRebuilds) {
    common::log::warn(kTarget, "Tray item `{}` is still not registered with the status notifier watcher", self->id_);
    self->watchdog_ = 0;
    return G_SOURCE_REMOVE;
  }
  ++self->rebuilds_;
  common::log::warn(kTarget, "Tray item `{}` did not register with the status notifier watcher; building it again",
                    self->id_);
  self->drop_indicator();
  if (!self->build_indicator()) {
    self->watchdog_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The timer goes first, as its callback uses the indicator, and the bus last, as the indicator
// needs it until it is disposed.
StatusItem::~StatusItem() {
  if (watchdog_ != 0) g_source_remove(watchdog_);
  drop_indicator();
  if (!icon_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
}

void StatusItem::set_menu(const std::vector<MenuItem>& menu) {
  menu_ = menu;
  apply_menu();
}

// Makes a new GTK menu each time rather than editing the old one. Without an indicator it does
// nothing, and the next build_indicator applies menu_.
void StatusItem::apply_menu() {
  if (indicator_ == nullptr) return;
  const auto& menu = menu_;
  GtkWidget* shell = gtk_menu_new();
  for (const auto& entry : menu) {
    GtkWidget* widget = nullptr;
    if (entry.kind == MenuItem::Kind::separator) {
      widget = gtk_separator_menu_item_new();
    } else if (entry.kind == MenuItem::Kind::item) {
      widget = gtk_menu_item_new_with_label(literal_label(entry.label).c_str());
      // An item without an id is greyed out, since a click on it would have nothing to report.
      const bool enabled = entry.enabled && !entry.id.empty();
      gtk_widget_set_sensitive(widget, enabled ? TRUE : FALSE);
      if (enabled) {
        // The widget gets its own copy of the id, freed along with it, because the entry's string
        // goes away when set_menu replaces menu_.
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      }
    } else {
      continue;  // the tray's menu holds items and separators only
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  gtk_widget_show_all(shell);
  app_indicator_set_menu(indicator_, GTK_MENU(shell));
}

void StatusItem::set_title(std::string_view title) {
  title_ = title;
  if (indicator_ != nullptr) app_indicator_set_label(indicator_, title_.c_str(), kLabelGuide);
}

void StatusItem::set_tooltip(std::string_view tooltip) {
  tooltip_ = tooltip;
  if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip_.c_str());
}

void StatusItem::set_live(bool live) {
  live_ = live;
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, live ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
  }
}

bool StatusItem::shown() const {
  if (indicator_ == nullptr) return false;
  gboolean connected = FALSE;
  // The library is asked afresh on each call, so the answer can change while the item lives.
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected != FALSE;
}

// A click after this still reaches selected, which finds no handler and does nothing.
void StatusItem::release_handler() { on_select_ = {}; }

void StatusItem::selected(const char* item_id) const {
  if (on_select_) on_select_(item_id);
}

}  // namespace app_lib::shell::gtk
