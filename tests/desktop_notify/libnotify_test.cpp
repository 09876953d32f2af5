// libnotify as the application uses it, on a private session bus: first with
// no notification server (the show fails softly with the server's error),
// then with a small server written here that owns
// org.freedesktop.Notifications and records every Notify call.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "notifications/commands.h"
#include "notifications/manager.h"
#include "notifications/system.h"
#include "support/bus_service.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vault/support.h"

namespace app_lib::notifications {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vault_test::block_on;

// Puts the application's notification code and the real libnotify in front of a recording server
// on a D-Bus daemon started for this binary. A global environment starts the daemon and sets the
// bus address before the first test; the fixture then builds a manager with chosen consent and
// do-not-disturb settings. Calls travel from the manager through libnotify and the bus to on_call,
// which stores them for the test to read. The order of the tests matters: the first needs the bus
// name unowned, and the server stays up once started.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

struct Received {
  std::string app_name;
  std::string summary;
  std::string body;
};

// A notification server on its own connection and main loop.
class NotificationServer {
 public:
  // Passes itself as the callback's user data, which is how the static on_call finds its object
  // again.
  explicit NotificationServer(const std::string& address)
      : service_(address, kIntrospection, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                 &kVtable, this) {}
  // Returns a copy made under the lock, because on_call appends from the service's thread.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool owns_name() const { return service_.owns(); }
  // Decides whether the next GetCapabilities answer lists body-markup. The flag is atomic because
  // the test sets it while the service's thread reads it.
  void set_body_markup(bool on) { body_markup_ = on; }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  // Answers each method of the interface by name. Every branch must complete the invocation, or
  // the caller would wait until its call times out.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->body_markup_) g_variant_builder_add(&caps, "s", "body-markup");
      // The "as" format consumes the builder, so it needs no clearing afterwards.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
      const gchar* app = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // "&s" borrows the text from parameters instead of copying it; the strings are copied when
      // the record is stored below. Arguments 0, 3 and 4 are the application name, the summary and
      // the body.
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        // Stored before the reply goes out, so once a caller has its answer, received() already
        // holds the call.
        self->received_.push_back({app, summary, body});
      }
      // Incremented first, so ids start at 1; the notification protocol does not allow 0 as an id.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->next_id_));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "fennelstow", "1", "1.2"));
    } else {
      // CloseNotification returns nothing, and a null value stands for the empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // The two null entries are the property getter and setter, which an interface without properties
  // does not need.
  static constexpr GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

  std::atomic<bool> body_markup_{true};
  std::mutex mutex_;
  std::vector<Received> received_;
  std::uint32_t next_id_ = 0;
  // Last: its thread, which calls on_call, ends first.
  test_support::BusObjectService service_;
};

// One private bus for the whole binary: libnotify keeps its connection, and
// its proxy follows a change of the name's owner only where a main loop runs
// (the window's), so one server serves every case after the first.
class PrivateBus : public ::testing::Environment {
 public:
  // The address comes back through the second argument. It goes into the environment before any
  // test runs, so that libnotify's first connection already finds this bus.
  void SetUp() override {
    daemon_ = test_support::start_private_bus(dir_.path(), address);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { daemon_.reset(); }

  // Static, so that the fixture can reach it without holding the environment object.
  static inline std::string address;

 private:
  fennelstow_test::TempDir dir_;
  std::unique_ptr<fennelstow_test::ChildProcess> daemon_;
};

// The initialiser does the registering, before main runs the tests. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

class LibnotifyTest : public ::testing::Test {
 protected:
  std::shared_ptr<Slot> slot_with_consent(bool consent, bool dnd) {
    auto slot = std::make_shared<Slot>();
    // The directory is captured by value, so the function kept in the slot does not refer back to
    // the fixture.
    slot->env = Env{libnotify_desktop(),
                    [dir = dir_.path() / "config"]() -> std::expected<fs::path, std::string> { return dir; }};
    auto manager = block_on(initialize_notification_manager(slot->env));
    EXPECT_TRUE(manager);
    NotificationSettings s;
    s.system_permission_granted = true;
    s.consent_given = consent;
    s.manual_dnd_mode = dnd;
    // The application's starting settings leave this one off, and the recording-started
    // notifications sent below would then be dropped whatever the consent.
    s.notification_preferences.show_recording_started = true;
    EXPECT_TRUE(block_on((*manager)->update_settings(s)));
    block_on(slot->store(*manager));
    return slot;
  }
  // The one server, started by the first case that needs it.
  static NotificationServer& server() {
    // Built on the first call, after SetUp has filled in the address, and then kept for the rest
    // of the process. The two calls below undo what an earlier test left behind.
    static NotificationServer instance(PrivateBus::address);
    instance.clear();
    instance.set_body_markup(true);
    return instance;
  }
  fennelstow_test::TempDir dir_;
};

// Runs first (declaration order): no server owns the name yet.
TEST_F(LibnotifyTest, WithoutAServerAShowFailsSoftly) {
  // Asks the desktop directly, to learn the error text that the command's answer must wrap further
  // down.
  auto shown = libnotify_desktop()->show("Fennelstow", "body");
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
  auto slot = slot_with_consent(true, false);
  auto answer = block_on(commands::show_test_notification(slot));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to show test notification: Failed to show notification: " + shown.error());
}

TEST_F(LibnotifyTest, TitleGoesAsWrittenAndTheBodyIsEscapedForMarkup) {
  NotificationServer& server = LibnotifyTest::server();
  ASSERT_TRUE(server.owns_name());
  auto slot = slot_with_consent(true, false);
  ASSERT_TRUE(block_on(show_recording_started_notification(slot, std::string("<a href=\"https://x\">Q3</a> & co"))));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Fennelstow");
  EXPECT_EQ(got[0].summary, "Fennelstow");
  // Only the body is escaped, quotes included: the server announced body-markup and would
  // otherwise read the meeting's name as a link.
  EXPECT_EQ(got[0].body,
            "Session started: &lt;a href=&quot;https://x&quot;&gt;Q3&lt;/a&gt; &amp; co. "
            "Let others know the meeting is being transcribed.");

  Notification custom = Notification::make("Tom & <Jerry>", "<b>bold</b>", notifications::Test{});
  ASSERT_TRUE(block_on(commands::show_notification(slot, custom)));
  got = server.received();
  // The list was not cleared in between, so the custom notification is the second entry.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].summary, "Tom & <Jerry>");
  EXPECT_EQ(got[1].body, "&lt;b&gt;bold&lt;/b&gt;");
}

TEST_F(LibnotifyTest, NothingReachesTheServerWhenConsentOrDndSaySo) {
  NotificationServer& server = LibnotifyTest::server();
  ASSERT_TRUE(server.owns_name());
  auto without_consent = slot_with_consent(false, false);
  // A notification that is held back still reports success, so the proof lies in the server's
  // empty list below.
  EXPECT_TRUE(block_on(show_recording_started_notification(without_consent, std::string("Q3"))));
  auto in_dnd = slot_with_consent(true, true);
  EXPECT_TRUE(block_on(show_recording_started_notification(in_dnd, std::string("Q3"))));
  EXPECT_EQ(block_on(commands::show_notification(in_dnd, Notification::make("t", "b", notifications::Test{}))), ordered_json(nullptr));
  EXPECT_TRUE(server.received().empty());
  // Critical passes do-not-disturb.
  Notification critical = Notification::make("t", "b", SystemError{"disk"});
  critical.priority = NotificationPriority::Critical;
  // This slot has consent, so the case shows only that critical priority overrides do-not-disturb,
  // not that it overrides a missing consent.
  EXPECT_TRUE(block_on(commands::show_notification(in_dnd, critical)));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(LibnotifyTest, AServerWithoutBodyMarkupGetsTheTextAsWritten) {
  NotificationServer& server = LibnotifyTest::server();
  ASSERT_TRUE(server.owns_name());
  // Must follow the call to server(), which switches markup back on.
  server.set_body_markup(false);
  // Earlier tests in the same process saw a server with body-markup, so the plain text is right
  // only if the server's present capabilities are used, not an answer remembered from before.
  ASSERT_TRUE(libnotify_desktop()->show("T", "a < b & c"));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "a < b & c");
}

}  // namespace
}  // namespace app_lib::notifications
