/*
 * Asks the desktop portal over D-Bus to open an https link or a folder. Both public methods check
 * their argument, pack it into a GVariant and pass it to call_portal, which finds the bus address,
 * connects, makes one blocking call and closes the connection again. Success means that the portal
 * accepted the request, not that a program has opened anything.
 */
#include "shell/desktop_portal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cerrno>
#include <cstdlib>
#include <format>
#include <utility>

#include "common/capped_text.h"
#include "common/process.h"

namespace app_lib::shell::opener {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kOpenUri[] = "org.freedesktop.portal.OpenURI";
// The portal answers at once with a request handle (the person's choice
// of program comes later, if at all); a portal started on demand gets time.
constexpr int kCallTimeoutMs = 30'000;

using common::process::os_error;

// The bus and the portal are outside the application: their texts are
// shown capped.
std::string take_message(GError* error) {
  // Takes ownership of the error and frees it, so callers must not touch it afterwards. A null
  // error gives "unknown error".
  std::string text = std::format(
      "{}", common::Capped{error != nullptr && error->message != nullptr ? error->message : "unknown error"});
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<std::string, std::string> session_bus_address(const std::optional<std::string>& given) {
  if (given) return *given;
  // A variable that is set but empty counts as unset and falls through to the runtime directory.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  // Where a session's bus listens when the variable is not passed on.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      // D-Bus addresses give characters such as commas and semicolons a meaning of their own, so
      // the path is escaped. With a runtime directory of /run/user/1000 the result is
      // unix:path=/run/user/1000/bus.
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::unexpected(std::string(kNoSessionBus));
}

// The reason a person can act on, from a failed call.
std::string call_failure(GError* error) {
  // Only an error sent back over the bus has a remote name; a timeout or a lost connection leaves
  // it empty. Each path below frees the error exactly once, directly or through take_message.
  gchar* remote = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
  const std::string name = remote != nullptr ? remote : "";
  g_free(remote);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    g_error_free(error);
    return std::string(kNoPortal);
  }
  if (name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      name == "org.freedesktop.DBus.Error.UnknownObject") {
    g_error_free(error);
    return std::string(kPortalWithoutOpenUri);
  }
  if (name.empty()) return "the desktop portal could not be asked: " + take_message(error);
  // Removes the D-Bus error name that GLib puts before the message. The name must be read before
  // this step.
  g_dbus_error_strip_remote_error(error);
  return "the desktop portal refused it: " + take_message(error);
}

// One private connection per call: calls come from any thread, and nothing
// is kept open between them.
std::expected<void, std::string> call_portal(const std::optional<std::string>& bus_address, const char* method,
                                             GVariant* parameters, GUnixFDList* fds) {
  // Turns the floating reference into one held here, so each way out, early or late, releases the
  // parameters with a single unref.
  g_variant_ref_sink(parameters);
  auto address = session_bus_address(bus_address);
  if (!address) {
    g_variant_unref(parameters);
    return std::unexpected(std::move(address.error()));
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_variant_unref(parameters);
    return std::unexpected("cannot reach the desktop session bus: " + take_message(error));
  }
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kPortalName, kPortalPath, kOpenUri, method, parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, fds, nullptr, nullptr, &error);
  g_variant_unref(parameters);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // The reply's request handle is not followed up; only its arrival counts.
  if (reply == nullptr) return std::unexpected(call_failure(error));
  g_variant_unref(reply);
  return {};
}

GVariant* no_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

PortalOpener::PortalOpener(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}

std::expected<void, std::string> PortalOpener::open_url(std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected(os_error(EINVAL));
  const std::string link(url);
  return call_portal(bus_address_, "OpenURI", g_variant_new("(ss@a{sv})", "", link.c_str(), no_options()), nullptr);
}

std::expected<void, std::string> PortalOpener::open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(os_error(EINVAL));
  // O_PATH needs no read permission on the folder itself, and O_DIRECTORY makes the open fail for
  // anything that is not a directory.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  GError* error = nullptr;
  GUnixFDList* fds = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(fds, fd, &error);  // keeps a duplicate
  ::close(fd);
  if (index < 0) {
    g_object_unref(fds);
    return std::unexpected("cannot pass the folder to the desktop portal: " + take_message(error));
  }
  // The "h" value is an index into the descriptor list, 0 for this single entry, not the
  // descriptor's own number.
  auto called = call_portal(bus_address_, "OpenFile", g_variant_new("(sh@a{sv})", "", index, no_options()), fds);
  g_object_unref(fds);
  return called;
}

}  // namespace app_lib::shell::opener
