/*
 * Runs the application's one window, with its web view, menu bar, dialogs and tray item, on GTK
 * and WebKit. make_backend prepares the web context and the script bridge and builds the window;
 * run_loop then loads the page and turns the main loop until quit_loop. GTK is used from the main
 * thread, so calls from other threads travel through the queue, and those that need an answer wait
 * for it. A page message goes through bridge_call to the application's events, and its answer
 * returns through the queue to finish_reply.
 */
#include "shell/gtk/backend.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <format>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "common/memory.h"
#include "common/private_files.h"
#include "shell/commands.h"
#include "shell/gtk/acceleration.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/gl_renderer.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/menu_bar.h"
#include "shell/gtk/page_sandbox.h"
#include "shell/gtk/status_item.h"
#include "shell/gtk/scheme.h"
#include "shell/paths.h"

namespace app_lib::shell::gtk {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::gtk";
// Given both to callers on other threads and to the page when the queue or the loop no longer
// takes work.
constexpr std::string_view kNotRunning = "the window shell is not running";
// A web process that keeps dying is not restarted for ever.
constexpr int kMaxPageRestarts = 3;

// Scales and rounds: 960 at scale 2 gives 1920. The limits are applied before the cast because
// converting an out-of-range double to an integer is undefined. The negated comparison also
// catches NaN, which becomes 0.
std::uint32_t to_pixels(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (!(v > 0)) return 0;
  return v > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

// The signed counterpart of to_pixels, for positions left of or above the origin: -1280 at scale 2
// gives -2560. NaN ends at the lower limit.
std::int32_t to_coordinate(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (!(v > -2147483648.0)) return INT32_MIN;
  return v > 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(v);
}

// GTK refuses window sizes below 1, so 0, negative values and NaN all become 1. 559.6 rounds to
// 560, and anything above ten million is cut to that.
int to_gtk_length(double logical) {
  const double v = std::round(logical);
  if (!(v >= 1)) return 1;
  return v > 1e7 ? 10000000 : static_cast<int>(v);
}

// Positions may be negative, so the range is ten million to either side. NaN becomes the lower
// bound.
int to_gtk_coordinate(double logical) {
  const double v = std::round(logical);
  if (!(v > -1e7)) return -10000000;
  return v > 1e7 ? 10000000 : static_cast<int>(v);
}

Monitor to_monitor(GdkMonitor* monitor) {
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor); model != nullptr) m.name = model;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // GDK gives the geometry in logical units, so it is multiplied up to physical pixels: a monitor
  // of 1920x1080 at x 1920 with scale 2 is reported as 3840x2160 at x 3840.
  const double scale = gdk_monitor_get_scale_factor(monitor);
  m.position = {to_coordinate(area.x, scale), to_coordinate(area.y, scale)};
  m.size = {to_pixels(area.width, scale), to_pixels(area.height, scale)};
  m.scale_factor = scale;
  return m;
}

// Labels given by the application are shown as written, never as mnemonics.
std::string literal_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    // GTK reads a single underscore as the mark of a mnemonic and draws a doubled one as a plain
    // underscore, so "a_b" is passed on as "a__b".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

void release_callback(DialogCallback& callback, bool answer) {
  // The callback is emptied before it runs, so a second release finds nothing to call. The dialog
  // handlers rely on this: a response and the destruction that follows it both come here, and only
  // the first one answers.
  auto fn = std::exchange(callback, {});
  if (!fn) return;
  // The handlers are called from GTK's C code, which an exception must not unwind through.
  try {
    fn(answer);
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Dialog answer handler failed: {}", e.what());
  }
}

// Answers "closed" when a dialog never got to open (the loop ended first).
struct AnswerOnce {
  DialogCallback callback;
  // Does nothing when the callback was already taken out, as show_message does once the dialog
  // opens.
  ~AnswerOnce() { release_callback(callback, false); }
};

std::expected<std::filesystem::path, std::string> default_web_data_dir(const AppConfig& config) {
  auto paths = resolve_paths(config.identifier);
  if (!paths.app_data_dir) return std::unexpected(paths.app_data_dir.error());
  return *paths.app_data_dir / "webview";
}

// Judged from the display that GDK really opened, not from the environment; an application running
// through XWayland therefore counts as X11.
WindowSystem window_system() {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) return WindowSystem::x11;
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return WindowSystem::wayland;
#endif
  (void)display;
  return WindowSystem::other;
}

// Asks the display for its OpenGL renderer on a thread of its own while the
// rest of the window is set up; the answer is wanted when the view is made.
std::future<acceleration::Choice> start_acceleration_choice() {
  const char* set = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  // Copied at once, because the text behind getenv may change while the choice is still pending on
  // another thread.
  const std::optional<std::string> forced = set != nullptr ? std::optional<std::string>(set) : std::nullopt;
  const auto system = window_system();
  auto choose = [forced, system] {
    auto choice = acceleration::choose(forced ? forced->c_str() : nullptr, [system] { return gl_renderer(system); });
    // A software driver's context leaves megabytes of freed heap behind.
    if (!forced) common::memory::release_free_memory();
    return choice;
  };
  try {
    // With the variable set there is nothing to probe, so no thread is started and the choice is
    // made inside get(). Otherwise the probe begins now and runs beside the rest of the set-up.
    return std::async(forced ? std::launch::deferred : std::launch::async, choose);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, choose);  // no thread to be had: asked when wanted
  }
}

// Turning off the dark preference is not enough when the chosen theme is itself a dark one, so a
// "-dark" ending is removed as well: "Adwaita-dark" becomes "Adwaita".
void force_light_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  if (theme != nullptr) {
    std::string name(theme);
    g_free(theme);
    // The length must exceed 5 so that a theme called just "-dark" is not cut down to an empty
    // name.
    if (name.size() > 5 && g_ascii_strcasecmp(name.c_str() + name.size() - 5, "-dark") == 0) {
      name.resize(name.size() - 5);
      g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
    }
  }
}

}  // namespace

// --- State --------------------------------------------------------------------

struct GtkBackend::Impl {
  // A bridge call waiting for its answer. It holds one reference on each of the two objects, given
  // up in finish_reply or, for calls never answered, in release_replies.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  // Allocated for each dialog in open_dialog and deleted by on_dialog_destroy, so it lives exactly
  // as long as its widget. Until then the dialogs list points to it.
  struct OpenDialog {
    Impl* impl;
    GtkWidget* widget;
    DialogCallback callback;
  };

  AppConfig config;
  std::string label;
  // The thread that creates Impl, which is the one that called make_backend and initialised GTK
  // there.
  std::thread::id main_thread = std::this_thread::get_id();
  // Shared so that a Reply can hold a weak reference and notice when the back end has gone.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  // Atomic because quit_loop may set it from another thread while the loop reads it.
  std::atomic<bool> quit{false};
  // Set once after the loop and never cleared; from then on new dialogs answer false and bridge
  // calls are refused.
  bool loop_ended = false;         // main thread
  // Borrowed from the caller of run_loop and null before and after it, so each use tests it first.
  BackendEvents* events = nullptr;  // main thread

  // Main thread; the window's pointers are cleared when it is destroyed.
  GtkWidget* window = nullptr;
  GtkWidget* menu_bar = nullptr;
  std::unique_ptr<StatusItem> tray;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accels = nullptr;
  GtkCssProvider* css = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The last state GDK reported, kept by on_window_state; is_minimized and is_fullscreen read it.
  GdkWindowState window_state{};
  // Counts over the whole life of the window; a successful load does not reset it.
  int page_restarts = 0;
  bool first_load_logged = false;
  bool load_failed = false;  // the load under way has failed
  bool automation = false;
  // Mirrors whether the window exists, so that has_window can be asked from any thread without
  // touching the GTK pointers.
  std::atomic<bool> window_alive{false};
  // Filled early in make_backend and used up by get() in build_window.
  std::future<acceleration::Choice> acceleration_choice;

  std::uint64_t next_reply = 0;
  std::unordered_map<std::uint64_t, PendingReply> replies;
  // Dialogs now open, so that close_dialogs can end them; on_dialog_destroy takes each one out.
  std::list<OpenDialog*> dialogs;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs fn on the main thread and waits for its answer.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Run directly: waiting here for a queued job would block the very thread that has to run it.
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!queue->push([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
      return R(std::unexpected(std::string(kNotRunning)));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return R(std::unexpected(std::string(kNotRunning)));  // dropped when the loop ended
    }
  }

  std::expected<void, std::string> check(std::string_view wanted) const {
    // Reads the window pointer, so it belongs on the main thread. A wrong label and a destroyed
    // window give the same error.
    if (wanted != label || window == nullptr) return std::unexpected(window_not_found(wanted));
    return {};
  }

  template <class F>
  auto window_call(std::string_view wanted, F body) {
    // The check and the body run in one go on the main thread, so the window cannot vanish between
    // them and the body may use it without a null test.
    return on_main([this, wanted = std::string(wanted), body = std::move(body)]() -> decltype(body()) {
      if (auto ok = check(wanted); !ok) return std::unexpected(ok.error());
      return body();
    });
  }

  double scale() const { return window != nullptr ? gtk_widget_get_scale_factor(window) : 1.0; }

  // --- Window -------------------------------------------------------------

  void build_window();
  void window_destroyed();
  void close_requested();
  void perform(Predefined which);
  void show_about();

  // --- Page and bridge ------------------------------------------------------

  void bridge_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void finish_reply(std::uint64_t id, const std::string& text);
  void release_replies();
  void page_gone(WebKitWebProcessTerminationReason reason);

  // --- Dialogs --------------------------------------------------------------

  void open_dialog(const MessageDialog& dialog, DialogCallback callback);
  void close_dialogs();
};

// --- Signal handlers ----------------------------------------------------------

namespace {

using Impl = GtkBackend::Impl;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->close_requested();
  return TRUE;  // the shell decides; close_requested destroys the window itself
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->window_destroyed(); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Kept because GTK 3 has a query for the maximised state but none for iconified or fullscreen.
  static_cast<Impl*>(data)->window_state = event->new_window_state;
  return FALSE;
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// own handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only the application's own addresses may be loaded; a request without an address is
      // refused like a foreign one.
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // The address itself is not logged: it may carry what the page held.
        common::log::warn(kTarget, "Refused a navigation away from the application");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      common::log::warn(kTarget, "Refused a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Anything the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// A null answer means that no view is made for a page that asks for a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the page draws its own menus
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Microphone, notifications and the rest belong to the back end, not the page.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Impl*>(data)->page_gone(reason);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  // WebKit reports a load as finished even after it failed. The flag lets on_load_changed tell the
  // two apart, and the FALSE below leaves WebKit to show its own error page.
  static_cast<Impl*>(data)->load_failed = true;
  common::log::warn(kTarget, "A page failed to load: {}", error != nullptr ? error->message : "unknown error");
  return FALSE;
}

// Said once, for the first page: from then on the window is what a person
// sees, and what an idle measurement waits for.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Each load starts with a clean flag, so an earlier failure does not keep a later success from
  // being logged.
  if (event == WEBKIT_LOAD_STARTED) impl->load_failed = false;
  if (event != WEBKIT_LOAD_FINISHED || impl->load_failed || impl->first_load_logged) return;
  impl->first_load_logged = true;
  common::log::info(kTarget, "The window's first page has loaded");
}

// Backs up on_decide_policy: a download that begins by some other way is cancelled as soon as it
// starts.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// A WebDriver session drives the one window there is: every browsing context
// it asks for is the main view, which is the application itself.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->view == nullptr) return nullptr;
  // The window is configured to start hidden, and a driven session needs it on screen.
  if (impl->window != nullptr) gtk_widget_show(impl->window);
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  common::log::info(kTarget, "A WebDriver session takes over the window");
  // The view is asked for by the session, not by the context, so the handler is attached to each
  // session as it starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<Impl*>(data)->bridge_call(value, reply);
  // TRUE says that the reply is taken care of, even when it comes later; bridge_call keeps a
  // reference for that case.
  return TRUE;
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<Impl::OpenDialog*>(data);
  // Closing the dialog by its frame or with Escape gives another response code and so answers
  // false.
  release_callback(open->callback, response == GTK_RESPONSE_OK);
  // Destroying the widget runs on_dialog_destroy, which deletes the record, so nothing may use it
  // after this line.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_dialog_destroy(GtkWidget*, gpointer data) {
  auto* open = static_cast<Impl::OpenDialog*>(data);
  // Answers false only if no response came first, for instance when the dialog went down with its
  // parent or through close_dialogs.
  release_callback(open->callback, false);
  open->impl->dialogs.remove(open);
  delete open;
}

}  // namespace

// --- Building -----------------------------------------------------------------

void GtkBackend::Impl::build_window() {
  // Needs the configuration, the web context and the content manager to be in place, because the
  // view takes the last two when it is created.
  const auto& w = config.main_window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), to_gtk_length(w.width), to_gtk_length(w.height));
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  GdkGeometry hints{};
  hints.min_width = to_gtk_length(w.min_width);
  hints.min_height = to_gtk_length(w.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The colour shown before the page paints, on the window and the view.
  const auto& bg = w.background;
  css = gtk_css_provider_new();
  // CSS takes colour channels from 0 to 255 but alpha from 0 to 1, so only alpha is divided: 250,
  // 252, 254, 255 becomes rgba(250,252,254,1).
  const auto rule = std::format("window {{ background-color: rgba({},{},{},{}); }}", bg.red, bg.green, bg.blue,
                                bg.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Console messages may carry what the page shows; they stay in the page.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // get() waits here if the probe is still running, since the policy has to be in the settings
  // before the view is made. A future can be read only once, hence the test for a valid one.
  if (acceleration_choice.valid()) {
    const auto choice = acceleration_choice.get();
    common::log::info(kTarget, "{}", choice.reason);
    if (choice.policy == acceleration::Policy::never) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
  }

  // Created through g_object_new because the context, the content manager and the automation flag
  // can be set only at construction.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                      nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);
  // GdkRGBA wants all four channels from 0 to 1, unlike the CSS rule above: 250 becomes about
  // 0.98.
  GdkRGBA rgba{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(view, &rgba);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

  menu_bar = gtk_menu_bar_new();
  // Keeps the show_all below from revealing an empty bar; set_menu shows it once there are items.
  gtk_widget_set_no_show_all(menu_bar, TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // Shows the contents but not the window itself, so a later show of the window brings everything
  // up at once.
  gtk_widget_show_all(box);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  // Set only when all the parts exist, because other threads go by this flag.
  window_alive = true;

  if (w.visible) gtk_widget_show(window);
}

// Normally reached from the destroy signal. The view and the menu bar are children of the window
// and go with it, so their pointers must be cleared together. The accelerator group and the style
// provider are held separately until the destructor.
void GtkBackend::Impl::window_destroyed() {
  window = nullptr;
  view = nullptr;
  menu_bar = nullptr;
  window_alive = false;
}

void GtkBackend::Impl::close_requested() {
  // The application is asked first and may keep the window, for example by hiding it instead.
  const bool prevented = events != nullptr && events->close_requested(label);
  // The handler may itself have destroyed the window, so the pointer is tested again after the
  // call.
  if (prevented || window == nullptr) return;
  // Emits the destroy signal, which clears the pointers through window_destroyed before the exit
  // is requested.
  gtk_widget_destroy(window);
  // The only window is gone.
  if (events != nullptr) events->exit_requested(std::nullopt);
}

void GtkBackend::Impl::perform(Predefined which) {
  // Editing commands go to the page, where WebKit applies them to the focused field or the
  // selection.
  auto edit = [this](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
  };
  switch (which) {
    case Predefined::about: show_about(); break;
    case Predefined::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Predefined::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Predefined::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Predefined::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Predefined::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Predefined::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Predefined::minimize:
      if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
      break;
    case Predefined::maximize:
      if (window == nullptr) break;
      // One menu entry serves both ways: a maximised window goes back to its former size.
      if (gtk_window_is_maximized(GTK_WINDOW(window))) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
      break;
    case Predefined::close_window:
      // Goes through the delete-event and so through close_requested, which lets the application
      // prevent it. Destroying the widget directly would skip that question.
      if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
      break;
    case Predefined::services:
    case Predefined::hide:
    case Predefined::hide_others:
    case Predefined::show_all: break;  // macOS only
  }
}

void GtkBackend::Impl::show_about() {
  GtkWidget* about = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), config.product_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), config.version.c_str());
  gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), config.description.c_str());
  if (window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window));
  // A response simply destroys the dialog; nothing waits for an answer.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

// --- Bridge -------------------------------------------------------------------

void GtkBackend::Impl::bridge_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  auto answer_now = [&](std::string_view text) {
    // Every answer given by this helper is a refusal, marked by the leading "e". Passing the bytes
    // with their length avoids any need for a terminating zero.
    const std::string answer = "e" + std::string(text);
    GBytes* bytes = g_bytes_new(answer.data(), answer.size());
    JSCValue* result = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  };

  // The relay only runs in our own pages; this holds even if a page of
  // another origin ever came to be shown in the view.
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (uri == nullptr || !is_app_uri(uri)) {
    common::log::warn(kTarget, "Refused a bridge call from outside the application");
    answer_now(bridge::kForeignOrigin);
    return;
  }
  // Checked before conversion because jsc_value_to_string would turn any other value into a text
  // as well.
  if (!jsc_value_is_string(value)) {
    answer_now("invalid bridge call: the message is not a text");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string message(raw != nullptr ? raw : "");
  g_free(raw);

  auto call = bridge::parse_call(message);
  if (!call) {
    answer_now(call.error());
    return;
  }
  // Refused names are stopped here, before a reply is recorded or the application sees the
  // command.
  if (auto refused = bridge::refusal(call->name)) {
    answer_now(*refused);
    return;
  }
  if (events == nullptr || loop_ended) {
    answer_now(kNotRunning);
    return;
  }

  const auto id = ++next_reply;
  // The reply and the context are only lent for the duration of the signal, while the answer may
  // come much later, so both are referenced.
  replies.emplace(id, PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))});
  // A Reply may outlive the back end. Holding the queue weakly keeps it from being kept alive, and
  // an answer that finds no queue is dropped.
  std::weak_ptr<MainQueue> weak = queue;
  Invocation invocation;
  invocation.command = call->name;
  invocation.payload = std::move(call->args);
  invocation.window_label = label;
  // Answers may come from any thread; the page hears them on the main one.
  invocation.reply = Reply(call->name, [weak, self = this, id](CommandResult result) {
    auto queue = weak.lock();
    if (!queue) return;
    // The text is built on the answering thread; only the work with JavaScript values moves to the
    // main thread.
    queue->push([self, id, text = bridge::answer_text(result)] { self->finish_reply(id, text); });
  });
  // The reply is recorded before this call, because the application may answer before it returns.
  events->command(std::move(invocation));
}

void GtkBackend::Impl::finish_reply(std::uint64_t id, const std::string& text) {
  auto it = replies.find(id);
  // An unknown id means that the call was already answered or released, so a second answer has no
  // effect.
  if (it == replies.end()) return;
  auto pending = it->second;
  // Removed from the map before sending; from here on the local copy holds the two references,
  // released below.
  replies.erase(it);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* result = jsc_value_new_string_from_bytes(pending.context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending.reply, result);
  g_object_unref(result);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void GtkBackend::Impl::release_replies() {
  // Unanswered calls reject in the page ("Back end unavailable").
  for (auto& [id, pending] : replies) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  replies.clear();
}

void GtkBackend::Impl::page_gone(WebKitWebProcessTerminationReason reason) {
  // The process was ended on request, so this is no crash and no reload is due.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  common::log::error(kTarget, "The page's web process ended unexpectedly");
  // The first three crashes each reload the page; from the fourth on, the crash is logged and the
  // page is left as it is.
  if (view != nullptr && page_restarts < kMaxPageRestarts) {
    ++page_restarts;
    webkit_web_view_reload(view);
  }
}

// --- Dialogs ------------------------------------------------------------------

void GtkBackend::Impl::open_dialog(const MessageDialog& dialog, DialogCallback callback) {
  // No loop is left to show a dialog or deliver its response, so the caller gets its answer at
  // once.
  if (loop_ended) {
    release_callback(callback, false);
    return;
  }
  GtkWindow* parent = nullptr;
  // A dialog attached to a hidden window might not be seen, so the parent counts only while it is
  // visible.
  if (dialog.parent && *dialog.parent == label && window != nullptr && gtk_widget_get_visible(window)) {
    parent = GTK_WINDOW(window);
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == DialogKind::warning) type = GTK_MESSAGE_WARNING;
  if (dialog.kind == DialogKind::error) type = GTK_MESSAGE_ERROR;
  // The message is passed as an argument to "%s", so a percent sign in it is shown as text and not
  // read as a format.
  GtkWidget* widget = gtk_message_dialog_new(parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                             type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (dialog.cancel_label) {
    // The standard text keeps its underscore as a real mnemonic; only labels from the application
    // are made literal.
    const auto text = dialog.cancel_label->empty() ? std::string("_Cancel") : literal_label(*dialog.cancel_label);
    gtk_dialog_add_button(GTK_DIALOG(widget), text.c_str(), GTK_RESPONSE_CANCEL);
  }
  const auto ok = dialog.ok_label.empty() ? std::string("_OK") : literal_label(dialog.ok_label);
  gtk_dialog_add_button(GTK_DIALOG(widget), ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);

  // From here the widget's destroy handler owns the record. Both signals are connected before the
  // dialog is shown, so no way of closing it goes unanswered.
  auto* open = new OpenDialog{this, widget, std::move(callback)};
  dialogs.push_back(open);
  g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response), open);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_dialog_destroy), open);
  gtk_widget_show(widget);
}

void GtkBackend::Impl::close_dialogs() {
  // Each one answers "closed" as it goes.
  auto open = dialogs;
  // Destroying a dialog removes it from the list through on_dialog_destroy, so the loop walks a
  // copy.
  for (auto* dialog : open) gtk_widget_destroy(dialog->widget);
}

// --- Construction -------------------------------------------------------------

std::expected<std::shared_ptr<GtkBackend>, std::string> make_backend(const AppConfig& config) {
  return make_backend(config, Options{});
}

std::expected<std::shared_ptr<GtkBackend>, std::string> make_backend(const AppConfig& config, Options options) {
  // Names the windows to the desktop (WM_CLASS, desktop file matching).
  static std::once_flag named;
  // These names belong to the whole process, so they are set once, and before GTK starts, because
  // GDK takes the window class from the program name while initialising. A program name already
  // set is kept.
  std::call_once(named, [&] {
    if (g_get_prgname() == nullptr) g_set_prgname(config.executable_name.c_str());
    g_set_application_name(config.product_name.c_str());
  });
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("Cannot open the display"));
  if (config.main_window.force_light_theme) force_light_theme();

  auto impl = std::make_unique<GtkBackend::Impl>();
  // Started as early as possible but after GTK is initialised, since it looks at the open display.
  impl->acceleration_choice = start_acceleration_choice();
  impl->config = config;
  impl->label = config.main_window.label;
  impl->automation = options.automation;

  std::optional<std::filesystem::path> data_dir = options.web_data_dir;
  if (!data_dir) {
    // A missing data directory does not stop the start; the page then gets storage that lasts only
    // for this run.
    if (auto dir = default_web_data_dir(config)) {
      data_dir = std::move(*dir);
    } else {
      common::log::warn(kTarget, "The page's storage is not kept: {}", dir.error());
    }
  }
  WebKitWebsiteDataManager* data = nullptr;
  if (data_dir) {
    std::error_code ec;
    (void)common::private_files::create_directories(*data_dir);
    // Sets the mode to owner-only, also on a directory that existed before.
    std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, ec);
    data = webkit_website_data_manager_new("base-data-directory", (*data_dir / "data").c_str(), "base-cache-directory",
                                           (*data_dir / "cache").c_str(), nullptr);
  } else {
    // Keeps cookies, local storage and cache in memory only.
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  if (auto sandbox = probe_page_sandbox(); sandbox) {
    // WebKit accepts this only before the context has started a web process, so it has to come
    // ahead of the view.
    webkit_web_context_set_sandbox_enabled(impl->context, TRUE);
  } else {
    // Said in full on the terminal too: it changes what the person can rely on.
    common::log::warn(kTarget,
                      "The window's page runs without WebKit's sandbox, because bubblewrap cannot build one here "
                      "({}). Fennelstow works as usual, but the web engine that shows its window runs without the "
                      "extra protection that keeps a fault in it away from your files and your session. To have it, "
                      "install bubblewrap and allow unprivileged user namespaces (the sysctl "
                      "user.max_user_namespaces above 0; some systems also need "
                      "kernel.unprivileged_userns_clone=1 or an AppArmor profile for bwrap), then start Fennelstow "
                      "again.",
                      sandbox.error());
  }
  // The choice with the least caching, which suits a page that comes from the application's own
  // assets.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download), nullptr);
  if (impl->automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  // Assets given in the options replace the packaged ones.
  register_app_scheme(impl->context, options.assets ? std::move(options.assets) : packaged_assets());

  impl->content = webkit_user_content_manager_new();
  const std::string pattern(kOriginPattern);
  // The list ends with a null pointer, as WebKit expects. Both scripts are injected only into top
  // frames whose address matches the pattern, before the page's own scripts run.
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string page(bridge::page_script());
  const std::string relay(bridge::relay_script());
  const std::string world(bridge::kWorldName);
  const std::string handler(bridge::kHandlerName);
  WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  // Runs in a separate script world: it shares the document with the page but not its global
  // objects.
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(impl->content, page_script);
  webkit_user_content_manager_add_script(impl->content, relay_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(relay_script);
  const std::string signal = "script-message-with-reply-received::" + handler;
  // Connected before the handler is registered, so that no message can arrive without a listener.
  g_signal_connect(impl->content, signal.c_str(), G_CALLBACK(on_script_message), impl.get());
  // In the bridge's own world only: page scripts cannot post to it.
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, handler.c_str(),
                                                                         world.c_str());

  // Comes last because it uses the context, the content manager with its scripts and the
  // acceleration choice.
  impl->build_window();
  return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() {
  // The queue is stopped before anything is taken apart, because its jobs hold plain pointers to
  // Impl.
  impl_->queue->stop();
  if (!impl_->on_main_thread()) {
    // GTK may only be touched from its own thread; the process is ending.
    common::log::warn(kTarget, "Window shell released off its main thread; its widgets are left as they are");
    (void)impl_.release();
    return;
  }
  // Dialogs, tray and pending replies go first, while Impl is still whole; closing a dialog runs
  // its callback and edits the dialogs list.
  impl_->close_dialogs();
  impl_->tray.reset();
  impl_->release_replies();
  // Destroying the widgets can still emit signals, so the handlers that carry the Impl pointer are
  // removed first.
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  if (impl_->view != nullptr) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
    // The destroy handler was just disconnected, so the pointers are cleared by hand.
    impl_->window_destroyed();
  }
  // These four references are held by Impl itself and are not released by destroying the window.
  g_object_unref(impl_->content);
  g_object_unref(impl_->context);
  g_object_unref(impl_->accels);
  g_object_unref(impl_->css);
}

// --- Loop ---------------------------------------------------------------------

void GtkBackend::run_loop(BackendEvents& events) {
  impl_->events = &events;
  // Cleared before loop_ready, so a quit_loop called from that handler still ends the loop.
  impl_->quit = false;
  // Loading starts the page's processes: not for a start that hands over to
  // a running instance and never gets here.
  if (impl_->view != nullptr && webkit_web_view_get_uri(impl_->view) == nullptr) {
    // Loaded only when the view has no address yet, which keeps a page that is already there.
    webkit_web_view_load_uri(impl_->view, app_uri(impl_->config.main_window.url).c_str());
  }
  events.loop_ready();
  // The queue starts only after loop_ready has returned, so the application finishes its own
  // set-up first.
  impl_->queue->start();
  while (!impl_->quit.load()) g_main_context_iteration(nullptr, TRUE);
  // Open dialogs answer false while the application's events are still connected.
  impl_->close_dialogs();
  // No click can come any more; the handler refers to the application.
  if (impl_->tray) impl_->tray->release_handler();
  impl_->loop_ended = true;
  impl_->queue->stop();
  // The caller's object may be gone after the return, and signals could still arrive.
  impl_->events = nullptr;
}

void GtkBackend::quit_loop() {
  // The flag is set before the wake-up: the loop sleeps inside its iteration and looks at the flag
  // only when that returns. Without the wake-up it would sleep on until some other event.
  impl_->quit = true;
  g_main_context_wakeup(nullptr);
}

// Gives no sign when the queue refuses the job; eval reports that case.
void GtkBackend::post(std::function<void()> fn) { impl_->queue->push(std::move(fn)); }

bool GtkBackend::on_main_thread() const { return impl_->on_main_thread(); }

// --- Windows ------------------------------------------------------------------

bool GtkBackend::has_window(std::string_view label) { return label == impl_->label && impl_->window_alive; }

// Defines a method that runs BODY on the main thread after the label check, with w as the existing
// window. An action succeeds once GTK has been asked; the window manager may carry it out later.
#define GTK_WINDOW_ACTION(NAME, BODY)                                                 \
  std::expected<void, std::string> GtkBackend::NAME(std::string_view label) {         \
    return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<void, std::string> { \
      GtkWindow* w = GTK_WINDOW(impl->window);                                        \
      BODY;                                                                           \
      return {};                                                                      \
    });                                                                               \
  }
// set_focus uses gtk_window_present, which also shows a hidden window and restores a minimised
// one.
GTK_WINDOW_ACTION(show, gtk_widget_show(GTK_WIDGET(w)))
GTK_WINDOW_ACTION(hide, gtk_widget_hide(GTK_WIDGET(w)))
GTK_WINDOW_ACTION(set_focus, gtk_window_present(w))
GTK_WINDOW_ACTION(minimize, gtk_window_iconify(w))
GTK_WINDOW_ACTION(unminimize, gtk_window_deiconify(w))
GTK_WINDOW_ACTION(maximize, gtk_window_maximize(w))
#undef GTK_WINDOW_ACTION

#define GTK_WINDOW_QUERY(TYPE, NAME, EXPR)                                          \
  std::expected<TYPE, std::string> GtkBackend::NAME(std::string_view label) {       \
    return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<TYPE, std::string> { \
      GtkWindow* w = GTK_WINDOW(impl->window);                                      \
      (void)w;                                                                      \
      return (EXPR);                                                                \
    });                                                                             \
  }
GTK_WINDOW_QUERY(bool, is_visible, gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE)
GTK_WINDOW_QUERY(bool, is_focused, gtk_window_is_active(w) != FALSE)
GTK_WINDOW_QUERY(bool, is_minimized, (impl->window_state & GDK_WINDOW_STATE_ICONIFIED) != 0)
GTK_WINDOW_QUERY(bool, is_maximized, gtk_window_is_maximized(w) != FALSE)
GTK_WINDOW_QUERY(bool, is_fullscreen, (impl->window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0)
GTK_WINDOW_QUERY(double, scale_factor, impl->scale())
#undef GTK_WINDOW_QUERY

std::expected<PhysicalPosition, std::string> GtkBackend::outer_position(std::string_view label) {
  return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<PhysicalPosition, std::string> {
    int x = 0;
    int y = 0;
    // There is no native window until the widget is realised, which for a window that starts
    // hidden means until it is first shown.
    GdkWindow* native = gtk_widget_get_window(impl->window);
    if (native != nullptr && gtk_widget_get_visible(impl->window)) {
      GdkRectangle frame{};
      // The frame extents include the window manager's decorations, where GDK knows them.
      gdk_window_get_frame_extents(native, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(impl->window), &x, &y);
    }
    // GTK answers in logical units, so the result is scaled: x 100 at scale 2 is reported as 200.
    return PhysicalPosition{to_coordinate(x, impl->scale()), to_coordinate(y, impl->scale())};
  });
}

std::expected<PhysicalSize, std::string> GtkBackend::outer_size(std::string_view label) {
  return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<PhysicalSize, std::string> {
    int width = 0;
    int height = 0;
    GdkWindow* native = gtk_widget_get_window(impl->window);
    if (native != nullptr && gtk_widget_get_visible(impl->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      // A window that is not shown has no frame to measure, so its size without decorations is
      // given.
      gtk_window_get_size(GTK_WINDOW(impl->window), &width, &height);
    }
    return PhysicalSize{to_pixels(width, impl->scale()), to_pixels(height, impl->scale())};
  });
}

std::expected<PhysicalSize, std::string> GtkBackend::inner_size(std::string_view label) {
  return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<PhysicalSize, std::string> {
    int width = 0;
    int height = 0;
    // Leaves out the decorations of the window manager, which is what sets it apart from
    // outer_size.
    gtk_window_get_size(GTK_WINDOW(impl->window), &width, &height);
    return PhysicalSize{to_pixels(width, impl->scale()), to_pixels(height, impl->scale())};
  });
}

std::expected<void, std::string> GtkBackend::set_position(std::string_view label, LogicalPosition position) {
  return impl_->window_call(label, [impl = impl_.get(), position]() -> std::expected<void, std::string> {
    // The values stay unscaled because GTK itself works in logical units. On Wayland a client
    // cannot choose its position, so the call has no effect there.
    gtk_window_move(GTK_WINDOW(impl->window), to_gtk_coordinate(position.x), to_gtk_coordinate(position.y));
    return {};
  });
}

std::expected<void, std::string> GtkBackend::set_size(std::string_view label, LogicalSize size) {
  // The minimum size hint keeps the window at or above its minimum.
  return impl_->window_call(label, [impl = impl_.get(), size]() -> std::expected<void, std::string> {
    gtk_window_resize(GTK_WINDOW(impl->window), to_gtk_length(size.width), to_gtk_length(size.height));
    return {};
  });
}

std::expected<void, std::string> GtkBackend::set_title(std::string_view label, std::string_view title) {
  return impl_->window_call(label, [impl = impl_.get(), title = std::string(title)]() -> std::expected<void, std::string> {
    gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
    return {};
  });
}

std::expected<std::string, std::string> GtkBackend::title(std::string_view label) {
  return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<std::string, std::string> {
    const char* title = gtk_window_get_title(GTK_WINDOW(impl->window));
    // An untitled window gives an empty text, not an error.
    return std::string(title != nullptr ? title : "");
  });
}

std::expected<LogicalSize, std::string> GtkBackend::min_size(std::string_view label) {
  return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<LogicalSize, std::string> {
    // Takes the same rounding as the hints in build_window, so the answer is the minimum that GTK
    // was given: 900 by 560 with the default configuration.
    const auto& w = impl->config.main_window;
    return LogicalSize{static_cast<double>(to_gtk_length(w.min_width)),
                       static_cast<double>(to_gtk_length(w.min_height))};
  });
}

std::expected<std::optional<Monitor>, std::string> GtkBackend::current_monitor(std::string_view label) {
  return impl_->window_call(label, [impl = impl_.get()]() -> std::expected<std::optional<Monitor>, std::string> {
    GdkWindow* native = gtk_widget_get_window(impl->window);
    // Not knowing the monitor is a success with an empty value; an error is kept for a missing
    // window.
    if (native == nullptr) return std::optional<Monitor>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(impl->window), native);
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(monitor));
  });
}

std::expected<std::vector<Monitor>, std::string> GtkBackend::available_monitors() {
  // Uses on_main rather than window_call, so it also works after the window has been destroyed.
  return impl_->on_main([]() -> std::expected<std::vector<Monitor>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected(std::string("Cannot open the display"));
    std::vector<Monitor> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != nullptr) {
        monitors.push_back(to_monitor(monitor));
      }
    }
    return monitors;
  });
}

void GtkBackend::request_close(std::string_view label) {
  // Runs on the calling thread without a hop to the main one, so it must be called there. The
  // close passes through close_requested and can be prevented.
  if (impl_->check(label)) gtk_window_close(GTK_WINDOW(impl_->window));
}

GtkWindow* GtkBackend::native_window(std::string_view label) const {
  // Also reads the pointer directly and belongs on the main thread. The window is lent, not handed
  // over, and is valid only until it is destroyed.
  return impl_->check(label) ? GTK_WINDOW(impl_->window) : nullptr;
}

WebKitWebView* GtkBackend::native_view(std::string_view label) const {
  return impl_->check(label) ? impl_->view : nullptr;
}

// --- Page ---------------------------------------------------------------------

std::expected<void, std::string> GtkBackend::eval(std::string_view label, std::string_view script) {
  // An early answer from the atomic flag, good on any thread. The window may still go before the
  // job runs, so the job tests the view again.
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  // Through the queue, so scripts and events reach the page in the order given.
  const bool queued = impl_->queue->push([impl = impl_.get(), script = std::string(script)] {
    if (impl->view != nullptr) {
      webkit_web_view_evaluate_javascript(impl->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
  if (!queued) return std::unexpected(std::string(kNotRunning));
  // Success means that the script was queued; neither its result nor an error in it is reported.
  return {};
}

void GtkBackend::deliver_event(std::string_view event, std::string_view payload_json) {
  // Uses the same queue as eval and builds the script before queuing, so the job does not depend
  // on the caller's views. An event for a window that has gone is dropped.
  impl_->queue->push([impl = impl_.get(), script = bridge::delivery_script(event, payload_json)] {
    if (impl->view != nullptr) {
      webkit_web_view_evaluate_javascript(impl->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// --- Menu and dialogs ---------------------------------------------------------

std::expected<void, std::string> GtkBackend::set_menu(const Menu& menu) {
  return impl_->on_main([impl = impl_.get(), menu]() -> std::expected<void, std::string> {
    if (impl->menu_bar == nullptr) return std::unexpected(window_not_found(impl->label));
    // The actions look up events at the moment of the click, because a menu may be set before
    // run_loop has supplied it and clicked much later.
    MenuActions actions{
        [impl](const std::string& id) {
          if (impl->events != nullptr) impl->events->menu_selected(id);
        },
        [impl](Predefined which) { impl->perform(which); },
    };
    fill_menu_bar(GTK_MENU_SHELL(impl->menu_bar), impl->accels, menu, actions);
    // An empty menu hides the bar, so it takes no space above the page.
    gtk_widget_set_visible(impl->menu_bar, !menu.items.empty());
    return {};
  });
}

void GtkBackend::show_message(const MessageDialog& dialog, DialogCallback on_answer) {
  if (impl_->on_main_thread()) {
    // Opened directly, so on the main thread the dialog is already shown when this returns.
    impl_->open_dialog(dialog, std::move(on_answer));
    return;
  }
  // Keeps the promise of an answer across the queue: if the job is refused or dropped, the last
  // reference destroys the AnswerOnce and the callback hears false.
  auto pending = std::make_shared<AnswerOnce>(std::move(on_answer));
  impl_->queue->push([impl = impl_.get(), dialog, pending] {
    // Takes the callback out, so the AnswerOnce has nothing left to answer when it is destroyed.
    impl->open_dialog(dialog, std::exchange(pending->callback, {}));
  });
}

// --- Tray ---------------------------------------------------------------------

std::expected<void, std::string> GtkBackend::create_tray(const TrayIcon& icon, TrayHandler on_select) {
  return impl_->on_main([impl = impl_.get(), icon, on_select = std::move(on_select)]() mutable
                        -> std::expected<void, std::string> {
    // There is room for one tray item only, so a second one is refused whatever its id; the error
    // names the one that exists.
    if (impl->tray) return std::unexpected(std::format("tray `{}` already exists", impl->tray->id()));
    auto item = StatusItem::create(icon, std::move(on_select));
    // A failed creation leaves the tray empty, so it can be tried again.
    if (!item) return std::unexpected(item.error());
    impl->tray = std::move(*item);
    return {};
  });
}

bool GtkBackend::has_tray(std::string_view id) {
  return impl_
      ->on_main([impl = impl_.get(), id = std::string(id)]() -> std::expected<bool, std::string> {
        // The pointer is tested before the id is read; with the shell no longer running, value_or
        // turns the error into false.
        return impl->tray && impl->tray->id() == id;
      })
      .value_or(false);
}

bool GtkBackend::tray_shown(std::string_view id) {
  return impl_
      ->on_main([impl = impl_.get(), id = std::string(id)]() -> std::expected<bool, std::string> {
        // Stricter than has_tray: the item must also report itself as shown.
        return impl->tray && impl->tray->id() == id && impl->tray->shown();
      })
      .value_or(false);
}

std::expected<void, std::string> GtkBackend::set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) {
  return impl_->on_main([impl = impl_.get(), id = std::string(id), menu]() -> std::expected<void, std::string> {
    // No tray and a tray with another id give the same error. The test runs on the main thread
    // together with the change, so the item cannot go in between.
    if (!impl->tray || impl->tray->id() != id) return std::unexpected(tray_not_found(id));
    impl->tray->set_menu(menu);
    return {};
  });
}

std::expected<void, std::string> GtkBackend::set_tray_title(std::string_view id, std::string_view title) {
  return impl_->on_main(
      [impl = impl_.get(), id = std::string(id), title = std::string(title)]() -> std::expected<void, std::string> {
        if (!impl->tray || impl->tray->id() != id) return std::unexpected(tray_not_found(id));
        // The caller waits until the title has been handed to the item, and calls from one thread
        // therefore take effect in order.
        impl->tray->set_title(title);
        return {};
      });
}

std::expected<void, std::string> GtkBackend::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return impl_->on_main(
      [impl = impl_.get(), id = std::string(id), tooltip = std::string(tooltip)]() -> std::expected<void, std::string> {
        if (!impl->tray || impl->tray->id() != id) return std::unexpected(tray_not_found(id));
        impl->tray->set_tooltip(tooltip);
        return {};
      });
}

std::expected<void, std::string> GtkBackend::set_tray_live(std::string_view id, bool live) {
  return impl_->on_main([impl = impl_.get(), id = std::string(id), live]() -> std::expected<void, std::string> {
    if (!impl->tray || impl->tray->id() != id) return std::unexpected(tray_not_found(id));
    // Only passes the state on to the item; the back end keeps no copy of it.
    impl->tray->set_live(live);
    return {};
  });
}

}  // namespace app_lib::shell::gtk
