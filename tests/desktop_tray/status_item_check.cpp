// The real application's tray on a virtual display with a private session
// bus (ctest runs this under dbus-run-session and scripts/with-xvfb). A
// StatusNotifier watcher of the test's own stands in for the desktop's
// panel; without it the application must log the failure, run on, and
// minimise the main window on a close request instead of hiding it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/csp.h"
#include "shell/gtk/backend.h"
#include "shell/paths.h"
#include "shell_gtk/tiny_window_manager.h"
#include "support/bus_service.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace app_lib::shell::gtk {
namespace {

using namespace std::chrono_literals;
// Bounds the watcher's start-up, the answer in window_mapped and the polling in eventually. These
// waits end as soon as their condition holds, so the long limit costs time only in a failing run.
constexpr auto kDeadline = 60s;

// run parses this text and registers interfaces[0], so the watcher interface has to stay the first
// in the node. GDBus checks incoming calls against it, which is why on_call and on_get can rely on
// declared names and on a single string argument.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Owns org.kde.StatusNotifierWatcher on the session bus, from a thread and
// main context of its own, and reports a host as registered.
class Watcher {
 public:
  // Who registered and with what argument. sender is the caller's bus name as the bus reports it;
  // service is the text the caller passed, which may be an object path. Both are copies, because
  // the callback's strings belong to the message.
  struct Item {
    std::string sender;
    std::string service;
  };

  // Returns when run has reported whether the name is owned, so a test that checks ok() can start
  // the application knowing its watcher is already on the bus. run fills loop_ and connection_
  // before it fulfils the promise, and the future therefore makes them visible to this thread.
  Watcher() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.wait_for(kDeadline) == std::future_status::ready && started.get();
  }

  ~Watcher() {
    if (loop_ != nullptr) test_support::quit_from_inside(loop_);
    // Destroying a joinable std::thread ends the process. The join also keeps the members alive
    // until run has left its loop and taken down its bus objects.
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }

  // Returns a copy made under the lock, since on_call appends from the watcher's thread. A caller
  // can go on using an Item while further registrations arrive.
  std::vector<Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // A property of a registered item, asked over the bus as a panel would.
  std::optional<std::string> item_property(const Item& item, const char* name) const {
    // An item that registers with a path such as "/org/example/Item" is asked there; one that
    // registers with a bus name such as ":1.42" is asked at the conventional path. The call goes
    // to sender in both cases.
    const std::string path = item.service.starts_with("/") ? item.service : "/StatusNotifierItem";
    GError* error = nullptr;
    // Blocks the calling thread for at most 5000 ms, so it belongs on the driver's thread: on the
    // application's loop thread it would hold up the loop that has to answer. The expected type
    // "(v)" turns a reply of another shape into an error, so the unpacking below cannot mismatch.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "Get " << name << ": " << error->message;
      g_error_free(error);
      return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> out;
    // Id and Title arrive as strings and Menu as an object path; g_variant_get_string reads both.
    // A value of another type gives an empty optional without recording a failure.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // The labels of the item's exported menu, top level, with their ids.
  std::vector<std::pair<int, std::string>> menu_labels(const Item& item, const std::string& menu_path) const {
    std::vector<std::pair<int, std::string>> out;
    GError* error = nullptr;
    // An empty list, ended by the null that the ^as format needs, puts no restriction on the
    // properties returned, so the labels are among them.
    const gchar* no_properties[] = {nullptr};
    // Parent 0 is the root of the menu and depth -1 asks for all levels. The reply holds a
    // revision and then the root as id, properties and children, so child 1 of the reply is the
    // root and child 2 of the root is its list of entries.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    // A failed read is silent here, unlike in item_property, because the test polls this method:
    // an empty list just means another attempt 20 ms later.
    if (reply == nullptr) {
      g_error_free(error);
      return out;
    }
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // The children are an array of variants, so each has to be unwrapped before it can be read
      // as id, properties and grandchildren. The grandchildren are unpacked only to match the
      // format and are released unread.
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
      const gchar* label = nullptr;
      // The label is borrowed from props, and emplace_back copies it before props is released. An
      // entry without a string label is left out.
      if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(grandchildren);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // A click on a menu entry, as the panel sends it.
  bool click(const Item& item, const std::string& menu_path, int id) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "Event: " << error->message;
      g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    // True says that the application answered the call, not that the entry's action has run. The
    // test therefore waits for the window separately.
    return true;
  }

 private:
  // GDBus calls this on the watcher's own thread, because run registers the object while its
  // context is the thread default. data is the Watcher given at registration.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      {
        // The lock ends with this block, so it is not held while the signal below is sent.
        std::lock_guard lock(self->mutex_);
        self->items_.push_back({sender, service});
      }
      g_dbus_connection_emit_signal(connection, nullptr, path, interface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", service), nullptr);
    }
    // The caller waits for this answer, so both declared methods reach it. A host registration
    // gets the same empty reply and leaves no trace in items_.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Two properties have fixed answers. What falls through is the item list, as GDBus refuses
  // undeclared properties before calling here. An item from ":1.5" registered with
  // "/org/example/Item" is listed as ":1.5/org/example/Item".
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& item : self->items_) g_variant_builder_add(&builder, "s", (item.sender + item.service).c_str());
    return g_variant_builder_end(&builder);
  }

  void run(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // Has to come before the object is registered: GDBus delivers method calls to the context that
    // is the thread default at registration. Without it they would go to the global default
    // context and not to the loop run below.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, not the shared one from g_bus_get_sync, which the application in
    // the same process may also be using. The watcher thus has a separate bus name and can close
    // its connection without cutting off anyone else.
    connection_ =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    g_free(address);
    // Each step from here on runs only if the one before succeeded, so error is set at most once
    // and a single report further down covers them all.
    GDBusNodeInfo* node = connection_ != nullptr ? g_dbus_node_info_new_for_xml(kWatcherXml, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    guint object = 0;
    if (node != nullptr) {
      // The object is exported before the name is requested. A client that sees the name appear
      // may call at once, and would otherwise find nothing at this path.
      object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                 this, nullptr, &error);
    }
    bool owned = false;
    if (object != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // If another watcher already holds the name, the bus answers 3 with no GError: owned stays
        // false, no failure is recorded here, and the test stops at its check of ok().
        owned = answer == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    if (error != nullptr) {
      ADD_FAILURE() << "watcher: " << error->message;
      g_error_free(error);
    }
    loop_ = g_main_loop_new(context, FALSE);
    // Set after loop_ has been created, and set on failure too, so that the constructor gets its
    // answer without waiting out the deadline.
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    // Taken down in reverse order: the object leaves the connection before that is closed, and the
    // context is popped on the thread that pushed it before its last reference goes.
    if (object != 0) g_dbus_connection_unregister_object(connection_, object);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool ok_ = false;
  // Guards items_, which the watcher's thread fills and the test's threads read. It is mutable so
  // that the const items() can lock it.
  mutable std::mutex mutex_;
  std::vector<Item> items_;
};

// Runs the probe on the calling thread every 20 ms until it holds. The deadline is checked between
// probes, so a probe that itself waits can overrun it. The probe must tolerate being repeated, and
// the caller must not be the loop's thread, which would then be blocked.
bool eventually(const std::function<bool()>& probe) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

AssetResolver blank_site() {
  // Built once and copied into the resolver, which gives it to each page it serves. Paths other
  // than the three spellings of the start page get no asset.
  const std::string policy = csp::Policy().for_page({});
  return [policy](std::string_view path) -> std::optional<Asset> {
    if (path.empty() || path == "/" || path == "/index.html") {
      return Asset{"<!doctype html><html lang=\"en\"><body><p>Blank</p></body></html>", "text/html", policy};
    }
    return std::nullopt;
  };
}

class StatusItemCheck : public ::testing::Test {
 protected:
  std::shared_ptr<GtkBackend> make() {
    auto backend = make_backend(config_, Options{blank_site(), dir_ / "webview"});
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here and the null pointer then stops the test at its own ASSERT_TRUE.
    EXPECT_TRUE(backend) << (backend ? "" : backend.error());
    return backend ? *backend : nullptr;
  }

  bool window_mapped(GtkBackend& b) {
    // GTK widgets may be touched only on the loop's thread, so the question is posted there and
    // answered through the promise. The promise is shared because the closure may still run after
    // this wait has timed out. A timeout reads as not mapped.
    auto mapped = std::make_shared<std::promise<bool>>();
    auto answer = mapped->get_future();
    b.post([&b, mapped] {
      GtkWindow* window = b.native_window("main");
      mapped->set_value(window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window)));
    });
    return answer.wait_for(kDeadline) == std::future_status::ready && answer.get();
  }

  void close_main(GtkBackend& b) {
    // Only queues the request and returns before it is handled, so the tests poll for the effect
    // afterwards.
    b.post([&b] { b.request_close("main"); });
  }

  AppConfig config_ = default_config();
  // Members are destroyed in reverse order, so the runtime goes before the folder whose paths the
  // application was given.
  fennelstow_test::TempDir dir_;
  runtime::Runtime runtime_ = runtime::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(StatusItemCheck, TheApplicationShowsItsItemToTheWatcher) {
  ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  // Must own its name before the application is built, or the tray's creation would find no
  // watcher.
  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  common::log::CaptureSink sink;
  auto backend = make();
  ASSERT_TRUE(backend);
  Application app(config_, fixed_paths(dir_ / "data", dir_ / "config"), backend, runtime_.handle());
  build_application(app);

  // Written by the driver thread and read after its join, so it needs no lock. A step that is
  // skipped leaves its default, which fails the matching expectation.
  struct {
    bool registered = false;
    std::optional<std::string> id;
    std::optional<std::string> title;
    bool shown = false;
    bool mapped = false;
    bool hidden = false;
    std::vector<std::string> labels;
    bool clicked = false;
    bool back = false;
  } out;
  // app.run() keeps the test's thread busy with the loop, so the steps are driven from here. They
  // record results instead of asserting: an early return would miss the exit call at the end, and
  // run() would not come back.
  std::thread driver([&] {
    auto& b = *backend;
    out.registered = eventually([&] { return !watcher.items().empty(); });
    std::optional<std::string> menu_path;
    if (out.registered) {
      const auto item = watcher.items().front();
      out.id = watcher.item_property(item, "Id");
      out.title = watcher.item_property(item, "Title");
      menu_path = watcher.item_property(item, "Menu");
    }
    out.shown = eventually([&] { return b.tray_shown("main-tray"); });
    // The close request waits for both the icon and a mapped window. Otherwise the window could
    // count as hidden without ever having been shown, or be minimised for want of an icon.
    out.mapped = eventually([&] { return window_mapped(b); });
    close_main(b);
    // An unknown visibility counts as still visible here, and as not visible in the wait for the
    // return below, so neither wait can succeed on a failed query.
    out.hidden = eventually([&] { return !b.is_visible("main").value_or(true); });
    // The refreshed menu as the panel reads it, and a click that brings the window back.
    std::vector<std::pair<int, std::string>> entries;
    if (menu_path) {
      // The menu first exported may precede the readiness check, so it is read again until the
      // download line appears. If that never comes, entries keeps the last reading and the
      // comparison of labels shows what was there.
      eventually([&] {
        entries = watcher.menu_labels(watcher.items().front(), *menu_path);
        return std::ranges::any_of(entries, [](const auto& e) { return e.second.starts_with("\xE2\x8F\xB3"); });
      });
    }
    for (const auto& [id, label] : entries) {
      if (!label.empty()) out.labels.push_back(label);
    }
    for (const auto& [id, label] : entries) {
      if (label == "Open Main Window" && menu_path) out.clicked = watcher.click(watcher.items().front(), *menu_path, id);
    }
    // Without a click there is nothing to wait for, and the short circuit saves a full deadline.
    out.back = out.clicked && eventually([&] { return b.is_visible("main").value_or(false); });
    app.handle().exit(0);
  });
  const auto outcome = app.run();
  driver.join();

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(out.registered);
  EXPECT_EQ(out.id, "main-tray");
  EXPECT_EQ(out.title, "Fennelstow");
  EXPECT_TRUE(out.shown);
  EXPECT_TRUE(out.mapped);
  EXPECT_TRUE(out.hidden);
  // No speech model and no onboarding in this data folder: no session is offered.
  EXPECT_EQ(out.labels, (std::vector<std::string>{"\xE2\x8F\xB3 Downloading transcription model...", "Open Main Window",
                                                  "Settings", "Check for Updates\xE2\x80\xA6", "Quit"}));
  EXPECT_TRUE(out.clicked);
  EXPECT_TRUE(out.back);
  EXPECT_TRUE(sink.contains(common::log::Level::info, "app_lib", "Main window hidden to tray on close request"));
  for (const auto& record : sink.records()) {
    EXPECT_FALSE(record.message.starts_with("Failed to create system tray")) << record.message;
  }
}

TEST_F(StatusItemCheck, WithoutAWatcherTheApplicationRunsOnAndMinimises) {
  common::log::CaptureSink sink;
  auto backend = make();
  ASSERT_TRUE(backend);
  // On X11, minimising is a request to the window manager. A bare virtual display has none to
  // carry it out, so the test brings one and checks that it runs.
  testing::TinyWindowManager manager;
  ASSERT_TRUE(manager.running());
  Application app(config_, fixed_paths(dir_ / "data", dir_ / "config"), backend, runtime_.handle());
  build_application(app);

  struct {
    bool mapped = false;
    bool minimized = false;
    bool kept = false;
  } out;
  std::thread driver([&] {
    auto& b = *backend;
    out.mapped = eventually([&] { return window_mapped(b); });
    close_main(b);
    out.minimized = eventually([&] { return b.is_minimized("main").value_or(false); });
    // Tells minimising from hiding: the window still exists and still counts as visible.
    out.kept = b.has_window("main") && b.is_visible("main").value_or(false);
    app.handle().exit(0);
  });
  const auto outcome = app.run();
  driver.join();

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(backend->has_tray("main-tray"));
  EXPECT_TRUE(out.mapped);
  EXPECT_TRUE(out.minimized);
  EXPECT_TRUE(out.kept);
  bool failure_logged = false;
  for (const auto& record : sink.records()) {
    // Only the start of the message is compared, since the reason after the colon comes from the
    // desktop's side.
    if (record.level == common::log::Level::error && record.target == "app_lib" &&
        record.message.starts_with("Failed to create system tray: ")) {
      failure_logged = true;
    }
  }
  EXPECT_TRUE(failure_logged);
  EXPECT_TRUE(sink.contains(common::log::Level::info, "app_lib",
                            "Main window minimized on close request (no tray icon is shown)"));
  EXPECT_FALSE(sink.contains(common::log::Level::info, "app_lib", "Main window hidden to tray on close request"));
}


// The shipped executable with a tray host: its icon folder is there while
// the item is, and gone once the application has ended.
TEST(StatusItemProgram, TheApplicationLeavesNoIconFolderBehind) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  fennelstow_test::TempDir dir;
  const std::filesystem::path tmp = dir.path() / "tmp";
  const std::filesystem::path runtime = dir.path() / "run";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(runtime);
  // A runtime directory is expected to be accessible to its owner alone, so the permissions are
  // narrowed before the program starts.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // The child's TMPDIR points here and the folder starts empty, so what is found was made during
  // this run.
  auto icon_folders = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("fennelstow-tray-")) found.push_back(entry.path().string());
    }
    return found;
  };
  fennelstow_test::ChildProcess application(
      {FENNELSTOW_EXE},
      {.stderr_to = fennelstow_test::Stderr::to_file(dir.path() / "stderr.log"),
       .env = {"TMPDIR=" + tmp.string(), "HOME=" + (dir.path() / "home").string(),
               "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_STATE_HOME=" + (dir.path() / "state").string(),
               "XDG_DATA_HOME=" + (dir.path() / "data").string(), "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
               "XDG_CACHE_HOME=" + (dir.path() / "cache").string()}});
  EXPECT_TRUE(eventually([&] { return !watcher.items().empty(); }));
  EXPECT_EQ(icon_folders().size(), 1u);
  // Fatal on failure, because the wait below would otherwise sit on a program that was never told
  // to stop.
  ASSERT_EQ(::kill(application.pid(), SIGTERM), 0);
  const int status = application.wait();
  std::ifstream log(dir.path() / "stderr.log");
  const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // True only for a process that ended by exiting. A SIGTERM left to its default action would show
  // as death by signal, so this proves that the program handles it. The exit code itself is not
  // compared.
  EXPECT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(icon_folders(), std::vector<std::string>{}) << said;
}

}  // namespace
}  // namespace app_lib::shell::gtk
