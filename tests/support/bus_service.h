#pragma once
// A test's stand-in service on a message bus: one object served from a
// thread and main context of its own.
#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace test_support {

// A private session bus: a real dbus-daemon of the test's own, listening in
// `dir`, where any client may own any name. Its address goes to `address`,
// which stays empty where the daemon printed none.
inline std::unique_ptr<fennelstow_test::ChildProcess> start_private_bus(const std::filesystem::path& dir,
                                                                        std::string& address) {
  const std::filesystem::path config = dir / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                        << "<allow own=\"*\"/></policy></busconfig>";
  auto daemon = std::make_unique<fennelstow_test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--print-address", "--nofork"});
  const std::optional<std::string> line = daemon->read_line();
  address = line.value_or("");
  return daemon;
}

// Ends a GLib main loop that runs on another thread. g_main_loop_quit from
// outside is lost when it comes before that thread has entered
// g_main_loop_run (which starts by marking the loop running), and the
// thread then runs forever; a quit posted to the loop's own context runs
// once the loop does, however late.
inline void quit_from_inside(GMainLoop* loop) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, g_main_loop_get_context(loop));
  g_source_unref(source);
}

// Connects to the bus at `address`, registers the first interface of
// `introspection` at `path` with `vtable` (its calls get `user_data`, on
// the service's thread), asks for `name` and serves until destroyed. The
// constructor returns once the name was asked for.
class BusObjectService {
 public:
  BusObjectService(std::string address, const char* introspection, const char* path, const char* name,
                   const GDBusInterfaceVTable* vtable, gpointer user_data)
      : address_(std::move(address)) {
    thread_ = std::thread([=, this] { run(introspection, path, name, vtable, user_data); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~BusObjectService() {
    quit_from_inside(loop_);
    thread_.join();
  }
  BusObjectService(const BusObjectService&) = delete;
  BusObjectService& operator=(const BusObjectService&) = delete;

  // Whether the bus gave it the name; else what went wrong, where it said.
  bool owns() const { return owns_; }
  const std::string& failure() const { return failure_; }

 private:
  void run(const char* introspection, const char* path, const char* name, const GDBusInterfaceVTable* vtable,
           gpointer user_data) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool owns = false;
    if (connection != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
      g_dbus_connection_register_object(connection, path, node->interfaces[0], vtable, user_data, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owns = code == 1;
        g_variant_unref(reply);
      }
      g_dbus_node_info_unref(node);
    }
    {
      std::lock_guard lock(mutex_);
      if (error != nullptr) {
        failure_ = error->message;
        g_error_free(error);
      }
      owns_ = owns;
      loop_ = loop;
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
  bool owns_ = false;
  std::string failure_;
};

}  // namespace test_support
