// The real window on a virtual display (ctest runs this under scripts/with-xvfb): the
// GTK back end under a real application, a page served through the
// application's scheme, and page scripts calling through the bridge.
//
// The application loop runs on the test's main thread; a driver thread does
// what a user and the rest of the program would, through the back end's
// thread-safe interface, and ends the application by closing the window.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log_capture.h"
#include "confidential_security/dump_protection.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/csp.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/scheme.h"
#include "shell/paths.h"
#include "shell/support.h"
#include "shell_gtk/tiny_window_manager.h"

namespace app_lib::shell::gtk {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Generous: the first page load starts WebKit's processes on a loaded machine.
constexpr auto kDeadline = 90s;

// Pictures and reports of the runs are left here for a person to look at; ARTIFACTS_DIR is set by
// the build.
const std::filesystem::path kArtifacts = ARTIFACTS_DIR;

// --- The test site ------------------------------------------------------------

constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <script type="module" src="/check.js"></script>
    <script>window.__inlineRan = true;</script>
  </head>
  <body style="margin: 24px; font: 15px sans-serif; color: #111827">
    <h1>Bridge check</h1>
    <ul id="log"></ul>
  </body>
</html>
)";

// The page collects each finding in one object and sends it with a single report call at the end.
// Both outcomes of a bridge call become data through settle, as {ok} or {error}, so a refused call
// does not end the run. The resolver for the events is set before page_ready is called, since the
// events may arrive before its answer. The attempt to leave the origin comes near the end, and an
// exception anywhere in main is reported as a failure instead of leaving the test to wait.
constexpr std::string_view kCheckJs = R"JS(
const results = {};
const events = [];
let eventsArrived = null;
window.__fennelstowDeliver = (name, payload) => {
  events.push([name, payload]);
  if (events.length >= 2 && eventsArrived) eventsArrived();
};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));

const host = window.__FENNELSTOW__;
const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
const call = (name, args) => settle(host.invoke(name, JSON.stringify(args ?? {})));
const within = (promise, ms, late) => Promise.race([promise, new Promise((r) => setTimeout(() => r(late), ms))]);

async function main() {
  results.hostType = typeof host;
  results.hostFrozen = Object.isFrozen(host);
  try { window.__FENNELSTOW__ = null; } catch {}
  results.hostKept = window.__FENNELSTOW__ === host;
  results.nativeHandlerVisible = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fennelstow);
  results.origin = location.origin;
  results.secureContext = window.isSecureContext;
  try { localStorage.setItem('check', 'kept'); results.storage = localStorage.getItem('check'); } catch (e) { results.storage = String(e); }
  results.staticInlineRan = window.__inlineRan === true;
  const injected = document.createElement('script');
  injected.textContent = 'window.__injectedRan = true;';
  document.head.append(injected);
  results.injectedInlineRan = window.__injectedRan === true;

  results.sum = await call('add_numbers', { a: 2, b: 3 });
  results.task = await call('echo_later', { text: 'h\u00e9llo "quoted"' });
  results.focused = await call('plugin:window|is_focused');
  results.platform = await call('plugin:os|platform');
  results.storeGet = await call('plugin:store|get', { path: 'preferences.json', key: 'show_recording_notification' });
  results.storeOtherKey = await call('plugin:store|get', { path: 'preferences.json', key: 'other' });
  results.setTitle = await call('plugin:window|set_title', { title: 'Hijacked' });
  results.processExit = await call('plugin:process|exit', { code: 0 });
  results.unknown = await call('no_such_command');
  results.badArgs = await settle(host.invoke('add_numbers', '[1,2]'));
  results.missingArg = await call('add_numbers', { a: 1 });
  results.parallel = await Promise.all([1, 2, 3, 4, 5].map((n) => call('add_numbers', { a: n, b: n })));

  const arrived = new Promise((resolve) => { eventsArrived = resolve; });
  results.ready = await call('page_ready');
  await within(arrived, 20000);
  results.events = events;
  results.eventInjection = typeof window.__pwned;

  results.windowOpen = window.open('/index.html') === null ? 'refused' : 'opened';
  const link = document.createElement('a');
  link.href = 'http://127.0.0.1:9/new-window';
  link.target = '_blank';
  document.body.append(link);
  link.click();
  const away = document.createElement('iframe');
  away.src = 'http://127.0.0.1:9/frame';
  document.body.append(away);

  const frame = document.createElement('iframe');
  const foreign = new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.source === frame.contentWindow) resolve(JSON.parse(e.data)); });
  });
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.src = '/foreign.html';
  document.body.append(frame);
  results.foreign = await within(foreign, 20000, 'no answer');
  results.awayFrame = (() => {
    if (away.contentWindow === null) return 'no frame';
    try { return away.contentWindow.location.href; } catch (e) { return 'not ours: ' + e; }
  })();
  location.href = 'http://127.0.0.1:9/elsewhere';
  results.violations = violations;

  const log = document.getElementById('log');
  for (const [key, value] of Object.entries(results)) {
    const item = document.createElement('li');
    item.textContent = key + ': ' + JSON.stringify(value);
    log.append(item);
  }
  await call('report', { results });
}
main().catch((e) => call('report', { results, failure: String((e && e.stack) || e) }));
)JS";

// A page whose origin is not ours: served from our scheme but shown in a
// sandboxed frame, so its origin is opaque. It tries every way in.
constexpr std::string_view kForeignHtml = R"(<!doctype html>
<html><body><script>
const out = {};
const call = (id) => new CustomEvent('fennelstow:bridge-call', {
  detail: JSON.stringify({ id, name: 'add_numbers', args: '{"a":40,"b":2}' }), cancelable: true });
out.origin = String(self.origin);
out.host = typeof window.__FENNELSTOW__;
out.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fennelstow);
try { parent.__FENNELSTOW__.invoke('add_numbers', '{"a":40,"b":2}'); out.parentHost = 'reached'; } catch (e) { out.parentHost = 'blocked'; }
try { parent.document.dispatchEvent(call(1000)); out.parentDocument = 'reached'; } catch (e) { out.parentDocument = 'blocked'; }
out.ownRelay = !document.dispatchEvent(call(1001));
parent.postMessage(JSON.stringify(out), '*');
</script></body></html>
)";

// Answers three pages' worth of paths from the constants above. The index page alone carries a
// policy; the script and the foreign page have an empty one, and an unknown path gives nullopt.
AssetResolver test_site() {
  const std::string policy = csp::Policy().for_page({});
  // The policy is captured by copy, because the resolver outlives this function.
  return [policy](std::string_view path) -> std::optional<Asset> {
    if (path.empty() || path == "/" || path == "/index.html") {
      return Asset{std::string(kIndexHtml), "text/html", policy};
    }
    if (path == "/check.js") return Asset{std::string(kCheckJs), "text/javascript", ""};
    if (path == "/foreign.html") return Asset{std::string(kForeignHtml), "text/html", ""};
    return std::nullopt;
  };
}

// --- Driving ------------------------------------------------------------------

// Runs fn on the main thread and waits for its value.
template <class T>
std::optional<T> on_main(Backend& backend, std::function<T()> fn) {
  // The promise is shared between this call and the posted function, so it still exists if the
  // function runs after the wait has timed out. T cannot be void, as the value is handed straight
  // to set_value, which is why callers that only act return a bool.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  backend.post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  // A timeout gives nullopt, which callers mostly turn into a failed check through value_or.
  if (future.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Gives nullopt once kDeadline has passed. Taking the value empties the future, so a future that
// has answered must not be waited on again.
template <class T>
std::optional<T> wait(std::future<T>& future) {
  if (future.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Asks until the answer holds; the window manager's work is asynchronous.
bool eventually(const std::function<bool()>& probe) {
  // The deadline is looked at between probes only. A probe that itself waits in on_main can
  // therefore run past it, and a probe that is false at the end is not asked once more.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The zeros stay in place when the surface has no readable pixels or is 8 pixels or less on a
// side, so a missing colour shows up as black.
struct Snapshot {
  int width = 0;
  int height = 0;
  std::array<int, 3> corner{};  // red, green, blue near the bottom-right corner
  bool written = false;
};

// Takes a picture of the page and writes it to `png`.
std::optional<Snapshot> snapshot(GtkBackend& backend, const std::filesystem::path& png) {
  struct Request {
    std::promise<std::optional<Snapshot>> done;
    std::string path;
  };
  // The request travels through a C callback as a plain pointer. It is freed in exactly one of two
  // places: below when there is no view, or by the unique_ptr in the callback.
  auto* request = new Request{{}, png.string()};
  // Taken before the post, because the main thread may already have answered and deleted the
  // request by the time post returns.
  auto future = request->done.get_future();
  backend.post([&backend, request] {
    WebKitWebView* view = backend.native_view("main");
    if (view == nullptr) {
      request->done.set_value(std::nullopt);
      delete request;
      return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership first, so the early return on an error frees the request too.
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            g_clear_error(&error);
            request->done.set_value(std::nullopt);
            return;
          }
          Snapshot shot;
          shot.written = cairo_surface_write_to_png(surface, request->path.c_str()) == CAIRO_STATUS_SUCCESS;
          // Size and pixels can be read directly from an image surface only; for another kind the
          // picture is still written but the numbers stay zero.
          if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
            // Cairo requires a flush before the pixels are read directly, so that pending drawing
            // has reached memory.
            cairo_surface_flush(surface);
            shot.width = cairo_image_surface_get_width(surface);
            shot.height = cairo_image_surface_get_height(surface);
            const unsigned char* data = cairo_image_surface_get_data(surface);
            const int stride = cairo_image_surface_get_stride(surface);
            if (data != nullptr && shot.width > 8 && shot.height > 8) {
              // Looks 4 pixels in from the right and bottom edges: for 960 by 640 that is x 956, y
              // 636. Rows are stepped by the stride, which may be wider than width times 4.
              const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + (shot.height - 4) * stride +
                                                                         (shot.width - 4) * 4);
              // The pixel is one 32-bit number with red in bits 16 to 23, green in 8 to 15 and
              // blue in 0 to 7. For 0xfffafcfe this gives 250, 252, 254.
              shot.corner = {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                             static_cast<int>(pixel & 0xff)};
            }
          }
          cairo_surface_destroy(surface);
          request->done.set_value(shot);
        },
        request);
  });
  // The wait wraps an optional in another one. Flattened, a timeout and a failed snapshot look the
  // same to the caller.
  return wait(future).value_or(std::nullopt);
}

// Runs an async function body in the page's own world, as page code would,
// and gives back its result as text.
std::optional<std::string> run_in_page(GtkBackend& backend, std::string body) {
  // Shared because both the posted function and the later callback need it, and either may still
  // run after the wait here has given up.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  backend.post([&backend, answer, body = std::move(body)] {
    WebKitWebView* view = backend.native_view("main");
    if (view == nullptr) {
      // Failures come back as text starting with "failed: ", so they show up in the message of the
      // check that reads the result. Nullopt is left for the timeout.
      answer->set_value("failed: no window");
      return;
    }
    // The text is the body of an async function, so it may use await and return. The null world
    // name selects the page's own script world, where its globals and its policy apply.
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The callback's data is a heap copy of the shared pointer. The unique_ptr frees that
          // copy on both paths, while the promise lives on as long as another holder needs it.
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> answer(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // A script that throws or whose promise is rejected ends here with the reason in the
          // GError.
          if (value == nullptr) {
            (*answer)->set_value(std::string("failed: ") + (error != nullptr ? error->message : "?"));
            g_clear_error(&error);
            return;
          }
          // The string is newly allocated and the value is a reference of our own, so both are
          // released after the copy.
          gchar* text = jsc_value_to_string(value);
          (*answer)->set_value(std::string(text != nullptr ? text : ""));
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<std::promise<std::string>>(answer));
  });
  return wait(future);
}

// Waits until the window's first page has loaded.
bool page_loaded(GtkBackend& backend) {
  // Each turn asks afresh on the main thread, as the view belongs to it. No view yet, or no answer
  // in time, counts as not loaded.
  return eventually([&] {
    return on_main<bool>(backend, [&] {
             WebKitWebView* view = backend.native_view("main");
             return view != nullptr && !webkit_web_view_is_loading(view);
           })
        .value_or(false);
  });
}

// The message dialog with this title among the open windows; main thread.
GtkDialog* find_dialog(const char* title) {
  // Returns null when nothing matches; if two dialogs shared a title, the later one in the list
  // would win. The result is borrowed from GTK, so use it within the same main thread turn.
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // Visibility is part of the match, so a dialog that exists but is not yet shown does not
    // count. g_strcmp0 accepts a window without a title.
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        g_strcmp0(gtk_window_get_title(window), title) == 0) {
      found = GTK_DIALOG(window);
    }
  }
  // Frees the list alone; the windows in it are not ours.
  g_list_free(windows);
  return found;
}

class WindowCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the real process: the page's processes must cope with it.
    ASSERT_TRUE(confidential_security::disable_process_dumps());
    // The tests write with plain file streams and cairo, neither of which creates missing
    // directories.
    std::filesystem::create_directories(kArtifacts);
  }

  // Gives null after recording a failure, so each caller must assert on the result before using
  // it. The web view's data goes into the test's own temporary directory.
  std::shared_ptr<GtkBackend> make(AssetResolver assets) {
    auto backend = make_backend(config_, Options{std::move(assets), dir_ / "webview"});
    EXPECT_TRUE(backend) << (backend ? "" : backend.error());
    return backend ? *backend : nullptr;
  }

  // GoogleTest builds a fresh fixture for each test, so none of this carries over. Members are
  // destroyed in reverse order: the runtime goes before the directory that its work may use.
  AppConfig config_ = default_config();
  testing::TempDir dir_;
  runtime::Runtime runtime_ = runtime::Runtime::multi_thread({.worker_threads = 2});
};

// --- The window, the scheme and the bridge -----------------------------------

struct Observed {
  // Guards the fields below while the application runs, since its handlers and the driver thread
  // both touch them.
  std::mutex mutex;
  std::vector<std::pair<int, int>> additions;
  std::vector<std::string> menu_events;
  int close_requests = 0;
  bool prevent_close = true;
};

// Filled in by the driver without a lock and read by the test after the join. The optionals tell a
// step without an answer apart from a wrong answer.
struct DriverOutcome {
  std::optional<ordered_json> report;
  std::optional<std::string> title;
  std::optional<PhysicalSize> first_size;
  std::optional<LogicalSize> min_size;
  bool shown = false;
  bool shrank_to_minimum = false;
  bool grew_back = false;
  std::optional<PhysicalSize> smallest;
  std::size_t monitors = 0;
  std::optional<Snapshot> shot;
  std::optional<std::string> uri_after;
  bool menu_item_chosen = false;
  std::optional<bool> dialog_ok;
  std::optional<bool> dialog_cancel;
  bool closing_prevented = false;
  bool window_kept = false;
};

// Handlers are registered first, then the driver is started and the loop runs until the driver's
// second close request ends it. The checks come after both have finished, so a failed expectation
// cannot leave the loop running or the driver unjoined.
TEST_F(WindowCheck, ServesThePageAndCarriesBridgeCalls) {
  auto backend = make(test_site());
  ASSERT_TRUE(backend);
  Application app(config_, fixed_paths(dir_ / "data", dir_ / "config"), backend, runtime_.handle());
  Observed observed;
  std::promise<ordered_json> report_promise;
  auto report_future = report_promise.get_future();
  std::promise<void> close_seen;
  auto close_seen_future = close_seen.get_future();
  std::promise<void> menu_seen;
  auto menu_seen_future = menu_seen.get_future();

  // Records each pair of numbers besides adding them. The foreign frame tries the call with 40 and
  // 2, so a 40 in this list would show that it got through even if it never saw the answer.
  app.commands().add_inline("add_numbers", [&](Call& call) -> CommandResult {
    auto args = call.decode(Arg<std::int32_t>{"a"}, Arg<std::int32_t>{"b"});
    if (!args) return std::unexpected(args.error());
    auto [a, b] = *args;
    std::lock_guard lock(observed.mutex);
    observed.additions.emplace_back(a, b);
    return a + b;
  });
  // The same kind of command as a coroutine, to take the path of an answer that is not given
  // inline. The text has quotes and a non-ASCII letter, so escaping in both directions is covered.
  app.commands().add_task("echo_later", [](Call& call) -> boost::asio::awaitable<CommandResult> {
    auto text = call.arg<std::string>("text");
    if (!text) co_return std::unexpected(text.error());
    co_return ordered_json(*text);
  });
  app.commands().add_inline("page_ready", [](Call& call) -> CommandResult {
    // This payload would break out of a script if it were pasted in as text: it closes a string
    // and a call, sets a global, and holds U+2028 and a closing script tag. The page must receive
    // it as plain data and find window.__pwned undefined.
    auto first = call.app().emit("check-event", ordered_json::parse(
                                                    R"({"n":1,"text":"\");window.__pwned=1;//\u2028</script>"})"));
    // The page waits for two events, so both must be sent before it goes on without its time
    // limit. This one covers nesting, a fraction, null and a boolean.
    auto second = call.app().emit("check-event", ordered_json::parse(R"({"n":2,"nested":{"list":[1,2.5,null,true]}})"));
    if (!first || !second) return std::unexpected(std::string("emit failed"));
    return true;
  });
  std::once_flag reported;
  app.commands().add_inline("report", [&](Call& call) -> CommandResult {
    const auto* args = std::get_if<ordered_json>(&call.payload());
    // A promise takes one value and throws on a second, so only the first report counts. A payload
    // that is not JSON still fulfils it with a null value, which spares the driver the full wait.
    std::call_once(reported, [&] { report_promise.set_value(args != nullptr ? *args : ordered_json()); });
    return nullptr;
  });
  app.on_menu_event([&](AppHandle&, const MenuEvent& event) {
    std::lock_guard lock(observed.mutex);
    observed.menu_events.push_back(event.id);
    // Set on the first event only, for the same reason; later events are still recorded and would
    // fail the comparison of the list.
    if (observed.menu_events.size() == 1) menu_seen.set_value();
  });
  app.on_window_event([&](Window&, WindowEvent& event) {
    std::lock_guard lock(observed.mutex);
    // The signal and the reading of prevent_close happen under one lock. The driver wakes on the
    // signal but needs the same lock to change the flag, so the first request is sure to be
    // prevented.
    if (++observed.close_requests == 1) close_seen.set_value();
    if (observed.prevent_close) event.prevent_close();
  });
  app.on_setup([](AppHandle& handle) -> std::expected<void, std::string> {
    auto window = handle.get_window("main");
    if (!window) return std::unexpected(std::string("no main window"));
    return window->show();
  });

  DriverOutcome out;
  // app.run() holds the main thread, so everything a user would do comes from here. The steps
  // build on each other: later ones resize the window, open dialogs and finally close it.
  std::thread driver([&] {
    auto& b = *backend;
    // Once the report is in, the page has made its attempts to navigate away, so the address read
    // further down is the one that remained.
    out.report = wait(report_future);
    // The picture first, once the page has its full size.
    eventually([&] {
      return on_main<bool>(b, [&] {
               auto* view = GTK_WIDGET(b.native_view("main"));
               // The allocation is compared with the full inner size, 960 by 640. A picture taken
               // earlier could show a half-laid-out page.
               return gtk_widget_get_allocated_width(view) == 960 && gtk_widget_get_allocated_height(view) == 640;
             })
          .value_or(false);
    });
    out.shot = snapshot(b, kArtifacts / "window_check.png");
    out.title = b.title("main").value_or("");
    out.first_size = b.inner_size("main").value_or(PhysicalSize{});
    out.min_size = b.min_size("main").value_or(LogicalSize{});
    out.shown = b.is_visible("main").value_or(false);
    out.monitors = b.available_monitors().value_or(std::vector<Monitor>{}).size();

    (void)b.set_size("main", LogicalSize{500, 300});
    // The 500 by 300 just asked for lies below the minimum in both directions, so the window must
    // stop at 900 by 560. Resizing is asynchronous, hence the polling.
    out.shrank_to_minimum = eventually([&] { return b.inner_size("main").value_or(PhysicalSize{}) == PhysicalSize{900, 560}; });
    // Kept for the failure message, to show the size the window did reach.
    out.smallest = b.inner_size("main").value_or(PhysicalSize{});
    (void)b.set_size("main", LogicalSize{960, 640});
    out.grew_back = eventually([&] { return b.inner_size("main").value_or(PhysicalSize{}) == PhysicalSize{960, 640}; });

    // Read on the main thread and copied into a string there, because the address belongs to the
    // view.
    out.uri_after = on_main<std::string>(b, [&] {
      WebKitWebView* view = b.native_view("main");
      const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
      return std::string(uri != nullptr ? uri : "");
    });

    // The menu: an item chosen through its accelerator.
    (void)b.set_menu(Menu{{MenuItem::submenu("File", {MenuItem::item("check-item", "Check", true, "CmdOrCtrl+K"),
                                                     MenuItem::separator(),
                                                     MenuItem::standard(Predefined::close_window)})}});
    // CmdOrCtrl+K means Control and k on GTK. The result is not checked here; the menu event that
    // should follow is the evidence.
    on_main<bool>(b, [&] {
      return gtk_accel_groups_activate(G_OBJECT(b.native_window("main")), GDK_KEY_k, GDK_CONTROL_MASK) != FALSE;
    });
    out.menu_item_chosen = menu_seen_future.wait_for(kDeadline) == std::future_status::ready;

    // Dialogs: asked from this thread, answered as a user would.
    std::promise<bool> ok_answer;
    // Each dialog has its own promise, so answers that got mixed up between the two would be
    // noticed.
    std::promise<bool> cancel_answer;
    auto ok_future = ok_answer.get_future();
    auto cancel_future = cancel_answer.get_future();
    // The call comes back without the answer, which arrives later through the callback. That lets
    // both dialogs be open at once, this one tied to the main window and the next one to none.
    b.show_message(MessageDialog{"Check one", "Proceed?", DialogKind::info, "", std::string(), std::string("main")},
                   [&](bool ok) { ok_answer.set_value(ok); });
    b.show_message(MessageDialog{"Check two", "Proceed?", DialogKind::warning, "Go_on", std::string("Stay"), {}},
                   [&](bool ok) { cancel_answer.set_value(ok); });
    // Both dialogs must be visible before they are answered. A response is sent only to a dialog
    // that is found, so answering too early would leave its future waiting until the deadline.
    eventually([&] {
      return on_main<bool>(b, [] { return find_dialog("Check one") != nullptr && find_dialog("Check two") != nullptr; })
          .value_or(false);
    });
    on_main<bool>(b, [] {
      // OK must come back as true and Cancel as false, whatever the buttons are labelled.
      if (auto* d = find_dialog("Check one")) gtk_dialog_response(d, GTK_RESPONSE_OK);
      if (auto* d = find_dialog("Check two")) gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
      return true;
    });
    out.dialog_ok = wait(ok_future);
    out.dialog_cancel = wait(cancel_future);

    // Closing: first prevented by the handler, then let through, which ends
    // the application (its only window is gone).
    on_main<bool>(b, [&] {
      b.request_close("main");
      return true;
    });
    // The handler has seen the first request at this point, so the flag may be changed below.
    // Changed earlier, it could let the first request through and the window would be gone before
    // it was checked.
    out.closing_prevented = close_seen_future.wait_for(kDeadline) == std::future_status::ready;
    out.window_kept = b.has_window("main");
    {
      std::lock_guard lock(observed.mutex);
      // From here on the handler no longer holds the window, and the next request closes it.
      observed.prevent_close = false;
    }
    on_main<bool>(b, [&] {
      b.request_close("main");
      return true;
    });
  });
  // Returns when the last window is gone. The join comes before the first look at the outcome,
  // since the driver writes it without a lock.
  const auto outcome = app.run();
  driver.join();

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(backend->has_window("main"));

  // The window as configured.
  EXPECT_EQ(out.title, "Fennelstow");
  EXPECT_EQ(out.first_size, (PhysicalSize{960, 640}));
  // The minimum is in logical units and the size in physical pixels; the numbers here rely on the
  // virtual display having a scale of 1.
  EXPECT_EQ(out.min_size, (LogicalSize{900, 560}));
  EXPECT_TRUE(out.shown);
  EXPECT_TRUE(out.shrank_to_minimum) << out.smallest->width << "x" << out.smallest->height;
  EXPECT_TRUE(out.grew_back);
  EXPECT_GE(out.monitors, 1u);
  // Asserted, since the lines below read through the optional.
  ASSERT_TRUE(out.shot);
  EXPECT_TRUE(out.shot->written);
  EXPECT_EQ(out.shot->width, 960);
  // Where the page draws nothing, the configured background shows.
  EXPECT_EQ(out.shot->corner, (std::array<int, 3>{250, 252, 254}));

  // Leaving the application's origin was refused every time.
  EXPECT_EQ(out.uri_after, "fennelstow://app/index.html");
  EXPECT_TRUE(out.menu_item_chosen);
  EXPECT_EQ(observed.menu_events, std::vector<std::string>{"check-item"});
  EXPECT_EQ(out.dialog_ok, true);
  EXPECT_EQ(out.dialog_cancel, false);
  EXPECT_TRUE(out.closing_prevented);
  EXPECT_TRUE(out.window_kept);
  // One request was prevented and one let through; a third would mean that closing was reported
  // twice.
  EXPECT_EQ(observed.close_requests, 2);

  // What the page saw.
  ASSERT_TRUE(out.report) << "the page never reported";
  // When the script failed, its error is printed here and the test stops, as the results would be
  // incomplete.
  ASSERT_FALSE(out.report->contains("failure")) << out.report->at("failure");
  const auto& r = out.report->at("results");
  // Written before the checks, so the whole report is at hand when one of them fails.
  std::ofstream(kArtifacts / "window_check_report.json") << r.dump(2) << "\n";
  // The bridge resolves with JSON text, not with a value: the number 5 arrives as the string "5",
  // and a string keeps its quotes. The two helpers build the form that the page's settle gives
  // each outcome.
  const auto ok = [](std::string_view text) { return ordered_json{{"ok", text}}; };
  const auto error = [](std::string_view text) { return ordered_json{{"error", text}}; };
  EXPECT_EQ(r["hostType"], "object");
  EXPECT_EQ(r["hostFrozen"], true);
  EXPECT_EQ(r["hostKept"], true);
  EXPECT_EQ(r["nativeHandlerVisible"], false);
  EXPECT_EQ(r["origin"], "fennelstow://app");
  EXPECT_EQ(r["secureContext"], true);
  EXPECT_EQ(r["storage"], "kept");
  // The policy header is in force: inline scripts without a hash never run.
  EXPECT_EQ(r["staticInlineRan"], false);
  EXPECT_EQ(r["injectedInlineRan"], false);
  EXPECT_FALSE(r["violations"].empty());

  EXPECT_EQ(r["sum"], ok("5"));
  EXPECT_EQ(r["task"], ok("\"h\u00e9llo \\\"quoted\\\"\""));
  // Whether the window has focus depends on the display, so either answer will do, as long as the
  // command is allowed and gives a boolean.
  EXPECT_TRUE(r["focused"] == ok("true") || r["focused"] == ok("false")) << r["focused"];
  EXPECT_EQ(r["platform"], ok("\"linux\""));
  // Reading this key is allowed and nothing is stored, so it gives null. The next line asks for
  // another key of the same file and is refused, which shows that permission goes by entry and not
  // by command alone.
  EXPECT_EQ(r["storeGet"], ok("null"));
  EXPECT_EQ(r["storeOtherKey"], error("command `plugin:store|get` may not access this store entry"));
  // A command that is known but not open to the page is refused with "not allowed", while a name
  // that does not exist gives "not found".
  EXPECT_EQ(r["setTitle"], error("command `plugin:window|set_title` not allowed"));
  EXPECT_EQ(r["processExit"], error("command `plugin:process|exit` not allowed"));
  EXPECT_EQ(r["unknown"], error("command `no_such_command` not found"));
  // The page sent an array, [1,2]; arguments must be a JSON object, and this is refused before the
  // command runs.
  EXPECT_EQ(r["badArgs"], error("invalid bridge call: the arguments are not an object"));
  EXPECT_EQ(r["missingArg"], error(errors::missing_argument("b", "add_numbers")));
  // Five calls were under way together. Each answer must reach its own caller: n plus n for 1 to
  // 5, in the order asked.
  EXPECT_EQ(r["parallel"], (ordered_json{ok("2"), ok("4"), ok("6"), ok("8"), ok("10")}));

  EXPECT_EQ(r["ready"], ok("true"));
  // The events must come in the order they were emitted, with their payloads unchanged.
  EXPECT_EQ(r["events"], ordered_json::parse(R"([
    ["check-event", {"n":1,"text":"\");window.__pwned=1;//\u2028</script>"}],
    ["check-event", {"n":2,"nested":{"list":[1,2.5,null,true]}}]])"));
  EXPECT_EQ(r["eventInjection"], "undefined");

  EXPECT_EQ(r["windowOpen"], "refused");
  // Refused by the policy header or by the navigation check: never loaded.
  EXPECT_TRUE(r["awayFrame"] == "about:blank" || r["awayFrame"] == "no frame") << r["awayFrame"];
  // The frame of another origin found no way to the back end.
  EXPECT_EQ(r["foreign"], ordered_json::parse(R"({"origin":"null","host":"undefined","handler":false,
    "parentHost":"blocked","parentDocument":"blocked","ownRelay":false})"));
  std::lock_guard lock(observed.mutex);
  // The page's own calls use 1 to 5 as the first number, so 40 can come from the foreign frame
  // alone.
  for (const auto& [a, b] : observed.additions) EXPECT_NE(a, 40) << "a call from the foreign frame went through";
}

// --- The packaged front end ---------------------------------------------------

TEST_F(WindowCheck, ShowsThePackagedPageUnderItsPolicy) {
  // The resolver runs while the driver and the loop are at work, so the list it fills has a lock
  // of its own.
  std::mutex served_mutex;
  std::vector<std::pair<std::string, std::string>> served;  // path, policy
  auto packaged = packaged_assets();
  auto backend = make([&, packaged](std::string_view path) -> std::optional<Asset> {
    auto asset = packaged(path);
    // Only paths that were found are noted, with the policy that went out with each, in the order
    // they were asked for.
    if (asset) {
      std::lock_guard lock(served_mutex);
      served.emplace_back(std::string(path), asset->csp);
    }
    return asset;
  });
  ASSERT_TRUE(backend);
  Application app(config_, fixed_paths(dir_ / "data", dir_ / "config"), backend, runtime_.handle());
  app.on_setup([](AppHandle& handle) -> std::expected<void, std::string> { return handle.get_window("main")->show(); });
  // The front end asks these two first thing; here they fail, which it
  // answers with its own error notice.
  std::mutex calls_mutex;
  std::vector<std::string> calls;
  for (const char* name : {"get_onboarding_status", "confidential_vault_status"}) {
    app.commands().add_inline(name, [&](Call& call) -> CommandResult {
      std::lock_guard lock(calls_mutex);
      // Noted before the refusal, so the test can tell that the call arrived although it was
      // answered with an error.
      calls.push_back(call.command());
      return std::unexpected(std::string("not available in this check"));
    });
  }

  std::optional<std::string> page;
  std::optional<Snapshot> shot;
  std::thread driver([&] {
    auto& b = *backend;
    // A page script, as the front end's own code would: waits for the
    // packaged scripts, tries an inline one, then calls through the bridge.
    constexpr std::string_view kProbe = R"JS(
      const started = () => document.documentElement.dataset.placeholder === 'ready' ||
        (document.getElementById('root')?.childElementCount ?? 0) > 0;
      for (let i = 0; i < 1200 && !started(); ++i) await new Promise((r) => setTimeout(r, 50));
      const injected = document.createElement('script');
      injected.textContent = 'window.__injected = 1;';
      document.head.append(injected);
      const platform = await window.__FENNELSTOW__.invoke('plugin:os|platform', '{}');
      const real = document.getElementById('root') !== null;
      // Until the front end has drawn words, for the picture.
      for (let i = 0; i < 1200 && real && document.body.innerText.trim() === ''; ++i) {
        await new Promise((r) => setTimeout(r, 50));
      }
      await document.fonts.ready;
      return JSON.stringify({ real, started: started(), injected: window.__injected === 1, platform });
    )JS";
    page_loaded(b);
    // Each polling loop in the script sleeps at most 1200 times 50 ms, about 60 s. The whole
    // script has to finish within kDeadline, otherwise the result stays empty and the assertion
    // below fails.
    page = run_in_page(b, std::string(kProbe));
    shot = snapshot(b, kArtifacts / "packaged_page.png");
    // Ends the loop on the main thread; without it app.run() would not return.
    app.handle().exit(0);
  });
  const auto outcome = app.run();
  driver.join();
  EXPECT_EQ(outcome.exit_code, 0);

  ASSERT_TRUE(page);
  // The page gives back JSON text, and the platform inside it is itself JSON text from the bridge,
  // so it is compared with its quotes included.
  auto probe = common::parse_strict(*page);
  ASSERT_TRUE(probe) << *page;
  EXPECT_EQ((*probe)["started"], true) << *page;
  EXPECT_EQ((*probe)["injected"], false) << *page;
  EXPECT_EQ((*probe)["platform"], "\"linux\"") << *page;
  // "real" means the page has an element with the id root. A placeholder page has none and makes
  // no start-up calls, so these two are expected from a built front end only.
  if ((*probe)["real"] == true) {
    // The front end's own start-up calls came through the bridge.
    std::lock_guard lock(calls_mutex);
    EXPECT_NE(std::ranges::find(calls, "get_onboarding_status"), calls.end());
    EXPECT_NE(std::ranges::find(calls, "confidential_vault_status"), calls.end());
  }

  std::lock_guard lock(served_mutex);
  ASSERT_FALSE(served.empty());
  // The page itself must be the first thing served. Its policy names a script by hash, which is
  // what lets that inline script run while the injected one is refused.
  EXPECT_EQ(served.front().first, "/index.html");
  EXPECT_TRUE(served.front().second.starts_with("default-src 'self'")) << served.front().second;
  EXPECT_NE(served.front().second.find("script-src 'self' 'sha256-"), std::string::npos) << served.front().second;
  // Starts after the page itself. Scripts, styles and other files carry no policy of their own.
  for (std::size_t i = 1; i < served.size(); ++i) {
    if (!served[i].first.ends_with(".html")) {
      EXPECT_EQ(served[i].second, "") << served[i].first;
    }
  }
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->written);
}


// --- Closing without a tray -------------------------------------------------------

AssetResolver blank_site() {
  // Same shape as the test site, but with no scripts, so the page makes no bridge calls of its
  // own.
  const std::string policy = csp::Policy().for_page({});
  return [policy](std::string_view path) -> std::optional<Asset> {
    if (path.empty() || path == "/" || path == "/index.html") {
      return Asset{"<!doctype html><html lang=\"en\"><body><p>Blank</p></body></html>", "text/html", policy};
    }
    return std::nullopt;
  };
}

// The application with its own services on the real window: nothing shows
// a tray icon, so closing the main window minimises it instead of hiding it
// where nothing could bring it back.
TEST_F(WindowCheck, ClosingTheMainWindowWithoutATrayMinimisesIt) {
  // In place before the application is built, so it catches the message checked at the end.
  common::log::CaptureSink sink;
  auto backend = make(blank_site());
  ASSERT_TRUE(backend);
  // Made after the back end, which opens GTK's display, and before the window is shown, so that
  // its map request already goes through this manager.
  testing::TinyWindowManager manager;
  ASSERT_TRUE(manager.running());
  Application app(config_, fixed_paths(dir_ / "data", dir_ / "config"), backend, runtime_.handle());
  build_application(app);

  struct {
    bool mapped = false;
    bool minimized = false;
    bool kept = false;
    bool restored = false;
  } out;
  std::thread driver([&] {
    auto& b = *backend;
    // The close is requested only once the window is mapped, because minimising needs a window
    // that is on the screen.
    out.mapped = page_loaded(b) && eventually([&] {
                   return on_main<bool>(b, [&] {
                            GtkWindow* window = b.native_window("main");
                            return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
                          })
                       .value_or(false);
                 });
    on_main<bool>(b, [&] {
      b.request_close("main");
      return true;
    });
    // The state changes only after the manager has acted on the request, so it is polled. No
    // answer counts as not minimised here, and as still minimised in the wait for the restore, so
    // a failed query passes neither.
    out.minimized = eventually([&] { return b.is_minimized("main").value_or(false); });
    // A minimised window still counts as visible. This is what tells it apart from one that was
    // hidden.
    out.kept = b.has_window("main") && b.is_visible("main").value_or(false);
    // A second start brings it back.
    app.handle().run_on_main_thread([&] { on_second_instance(default_services(), app.handle(), {"fennelstow"}, "/"); });
    out.restored = eventually([&] { return !b.is_minimized("main").value_or(true); });
    // A close request would only minimise the window again, so the application is ended directly.
    app.handle().exit(0);
  });
  const auto outcome = app.run();
  driver.join();

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(out.mapped);
  // The count comes from the window manager's side, so it confirms that a real iconify request was
  // sent and carried out.
  EXPECT_GE(manager.iconified(), 1);
  EXPECT_TRUE(out.minimized);
  EXPECT_TRUE(out.kept);
  EXPECT_TRUE(out.restored);
  EXPECT_TRUE(sink.contains(common::log::Level::info, "app_lib",
                            "Main window minimized on close request (no tray icon is shown)"));
}

// WebDriver may take the window only when the start asked for it; an
// ordinary start leaves the view to the user.
TEST_F(WindowCheck, AnswersAutomationOnlyWhenAsked) {
  EXPECT_FALSE(Options{}.automation);
  // Both settings are tried, each with its own data directory, so the second view starts without
  // anything left by the first.
  for (const bool asked : {false, true}) {
    Options options{test_site(), dir_ / (asked ? "webview-driven" : "webview-plain")};
    options.automation = asked;
    auto backend = make_backend(config_, std::move(options));
    ASSERT_TRUE(backend) << backend.error();
    WebKitWebView* view = (*backend)->native_view("main");
    ASSERT_NE(view, nullptr);
    // The view and its context each hold the setting, and both must agree with what was asked.
    // Comparing with FALSE turns GLib's integer into a bool.
    EXPECT_EQ(webkit_web_view_is_controlled_by_automation(view) != FALSE, asked);
    EXPECT_EQ(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)) != FALSE, asked);
  }
}

// --- Compositing on this machine's OpenGL ---------------------------------------

// The virtual display's OpenGL is Mesa's software renderer (or none at all):
// the view composites without it, and the log says which renderer decided.
TEST_F(WindowCheck, TurnsAccelerationOffOnSoftwareOpenGL) {
  // The person's own setting would decide instead; this is the machine's case.
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  // The renderer is decided while the back end is being made, so the capture has to start before
  // that.
  common::log::CaptureSink sink;
  auto backend = make(test_site());
  ASSERT_TRUE(backend);
  WebKitWebView* view = backend->native_view("main");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  std::vector<std::string> said;
  for (const auto& message : sink.messages("app_lib::shell::gtk")) {
    if (message.starts_with("Hardware acceleration")) said.push_back(message);
  }
  // The decision is logged exactly once. This is an assertion because the lines below read the
  // first entry.
  ASSERT_EQ(said.size(), 1u);
  std::ofstream(kArtifacts / "acceleration.txt") << said.front() << "\n";
  // Two outcomes are accepted: a software renderer, named in the brackets, or no OpenGL at all,
  // with the reason there. Which one it is depends on the machine, so the line is also kept as an
  // artifact.
  EXPECT_TRUE(said.front().starts_with("Hardware acceleration: off, OpenGL is drawn in software here (") ||
              said.front().starts_with("Hardware acceleration: off, no OpenGL here ("))
      << said.front();
}

// --- A dark desktop -----------------------------------------------------------

TEST_F(WindowCheck, StaysLightOnADarkDesktop) {
  // Set by the desktop before the application starts.
  gtk_init_check(nullptr, nullptr);
  // The settings belong to the default screen, so this is null when no display could be opened.
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  // Both ways to a dark look are set, the preference and a theme that is dark by name, because
  // undoing one would leave the other in force.
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, "gtk-theme-name", "Adwaita-dark", nullptr);

  auto backend = make(test_site());
  ASSERT_TRUE(backend);
  Application app(config_, fixed_paths(dir_ / "data", dir_ / "config"), backend, runtime_.handle());
  // The site's script calls report at its end. The answer is not needed here, and the other
  // commands it tries may fail, since the script records errors as data.
  app.commands().add_inline("report", [](Call&) -> CommandResult { return nullptr; });
  std::optional<std::string> scheme;
  std::thread driver([&] {
    page_loaded(*backend);
    // Asks the page itself, because what counts is the colour scheme that web content sees and not
    // just GTK's settings.
    scheme = run_in_page(*backend, "return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';");
    app.handle().exit(0);
  });
  app.run();
  driver.join();

  // Starts as TRUE, so the check fails if the property is not read.
  gboolean dark = TRUE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  EXPECT_FALSE(dark);
  // The dark variant must have been replaced by its light counterpart: Adwaita-dark becomes
  // Adwaita. The string is a copy made by g_object_get, hence the g_free.
  EXPECT_STREQ(theme, "Adwaita");
  g_free(theme);
  EXPECT_EQ(scheme, "light");
}

}  // namespace
}  // namespace app_lib::shell::gtk
