#pragma once
// A private session bus (a real dbus-daemon of the test's own) and a stand-in
// desktop portal on it: owns org.freedesktop.portal.Desktop, serves the
// OpenURI interface from a thread and main context of its own, and records
// each call with what it received (the link, or the path of the descriptor
// passed for a folder, read back through /proc/self/fd).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bus_service.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace portal_test {

class PrivateBus {
 public:
  PrivateBus() : daemon_(test_support::start_private_bus(dir_.path(), address_)) {
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  }
  const std::string& address() const { return address_; }

 private:
  fennelstow_test::TempDir dir_;
  std::string address_;
  std::unique_ptr<fennelstow_test::ChildProcess> daemon_;
};

struct PortalCall {
  std::string method;
  std::string parent_window;
  // The link (OpenURI), or where the passed descriptor points (OpenFile,
  // OpenDirectory).
  std::string target;
  bool target_is_directory = false;
  std::size_t option_count = 0;
};

class StandInPortal {
 public:
  explicit StandInPortal(const std::string& address)
      : service_(address, kIntrospection, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop",
                 &kVtable, this) {
    if (!service_.owns()) throw std::runtime_error("the stand-in portal did not get its name: " + service_.failure());
  }
  std::vector<PortalCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="h" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="OpenDirectory">
      <arg type="s" direction="in"/><arg type="h" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StandInPortal*>(self_ptr);
    PortalCall call;
    call.method = method;
    const gchar* parent = nullptr;
    g_variant_get_child(parameters, 0, "&s", &parent);
    call.parent_window = parent;
    GVariant* options = g_variant_get_child_value(parameters, 2);
    call.option_count = g_variant_n_children(options);
    g_variant_unref(options);
    if (call.method == "OpenURI") {
      const gchar* uri = nullptr;
      g_variant_get_child(parameters, 1, "&s", &uri);
      call.target = uri;
    } else {
      gint32 index = -1;
      g_variant_get_child(parameters, 1, "h", &index);
      GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
      const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
      if (fd >= 0) {
        std::error_code ec;
        call.target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        struct stat info {};
        call.target_is_directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
        ::close(fd);
      }
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
  }

  static constexpr GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

  std::mutex mutex_;
  std::vector<PortalCall> calls_;
  // Last: its thread, which calls on_call, ends first.
  test_support::BusObjectService service_;
};

}  // namespace portal_test
