/*
 * Builds the application from a Services value and runs it until the process ends.
 * default_services fills that table of callbacks and settings, build_application registers managed
 * state, handlers and the command context from it, and run adds the real window backend and the
 * runtime. Handlers and start-up tasks share one constant copy of the table, so a caller can swap
 * parts of it beforehand. Once the application runs, setup spawns the notification, engine and
 * model tasks without waiting for them. State is managed before that, because the tasks look it up
 * by type. On exit the database gets a limited time to close.
 */
#include "lib.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <format>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "commands/dispatch.h"
#include "common/log.h"
#include "common/log_setup.h"
#include "common/private_files.h"
#include "confidential/session_store.h"
#include "console_utils.h"
#include "confidential/lock_restart_window.h"
#include "database/app_state.h"
#include "parakeet_engine/parakeet_engine.h"
#include "runtime/runtime.h"
#include "shell/app_config_tables.h"
#include "shell/application.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/events.h"
#include "shell/gtk/backend.h"
#include "shell/paths.h"
#include "shell/process.h"
#include "summary/builtin_models/commands.h"
#include "summary/quit_guard.h"
#include "summary/summary_engine/recommendation.h"
#include "tray/tray.h"
#include "utils.h"
#include "whisper_engine/commands.h"
#include "runtime/blocking.h"

namespace app_lib {

namespace {

using shell::AppHandle;
using Services_ptr = std::shared_ptr<const Services>;

constexpr std::string_view kTarget = kAppTarget;
constexpr std::string_view kMainWindow = "main";

// --- Language preference -------------------------------------------------------

struct LanguagePreference {
  // Guards value: the getter and the setter both hold it, and the getter returns a copy, so no
  // reference outlives the lock.
  std::mutex mutex;
  std::string value = "auto-translate";
};

// A function-local static is built on the first call, and the language guarantees that this
// happens once even if two threads arrive together.
LanguagePreference& language_preference() {
  static LanguagePreference LANGUAGE_PREFERENCE;
  return LANGUAGE_PREFERENCE;
}

// --- The menu, window focus and this build's desktop services ----------------------

std::expected<shell::Menu, std::string> app_menu(const AppHandle& app) {
  using shell::MenuItem;
  using shell::Predefined;
  const std::string& name = app.config().product_name;
  shell::Menu menu;
  // The ids `app-check-updates` and `app-quit` must match the texts compared in on_menu_event,
  // which ignores an id it does not know without a message.
  menu.items = {
      MenuItem::submenu(name,
                        {
                            MenuItem::standard(Predefined::about),
                            MenuItem::item("app-check-updates", "Check for Updates…"),
                            MenuItem::separator(),
                            MenuItem::standard(Predefined::services),
                            MenuItem::separator(),
                            MenuItem::standard(Predefined::hide),
                            MenuItem::standard(Predefined::hide_others),
                            MenuItem::standard(Predefined::show_all),
                            MenuItem::separator(),
                            MenuItem::item("app-quit", "Quit " + name, true, "CmdOrCtrl+Q"),
                        }),
      MenuItem::submenu("Edit",
                        {
                            MenuItem::standard(Predefined::undo),
                            MenuItem::standard(Predefined::redo),
                            MenuItem::separator(),
                            MenuItem::standard(Predefined::cut),
                            MenuItem::standard(Predefined::copy),
                            MenuItem::standard(Predefined::paste),
                            MenuItem::standard(Predefined::select_all),
                        }),
      MenuItem::submenu("Window",
                        {
                            MenuItem::standard(Predefined::minimize),
                            MenuItem::standard(Predefined::maximize),
                            MenuItem::separator(),
                            MenuItem::standard(Predefined::close_window),
                        }),
  };
  return menu;
}

boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>> new_notification_manager(
    AppHandle app) {
  // The slot's environment comes first, because build_application puts the chosen desktop into it.
  // The fallback reads the configuration folder once and captures the path, so its callback needs
  // no application handle.
  auto slot = app.try_state<NotificationManagerSlot>();
  notifications::Env env = slot ? slot->env
                                : notifications::Env{notifications::libnotify_desktop(),
                                                     [dir = app.config_dir()] { return dir; }};
  co_return co_await notifications::initialize_notification_manager(std::move(env));
}


// --- Start-up ------------------------------------------------------------------------

boost::asio::awaitable<void> run_background_checks(Services_ptr services, AppHandle app) {
  // The shared pointer is a by-value parameter, so the coroutine keeps the table, and with it the
  // callback being awaited, alive until the work is done. The menu check and the quit question
  // below are wrapped for the same reason.
  co_await services->spawn_background_checks(app);
}

boost::asio::awaitable<void> run_check_from_menu(Services_ptr services, AppHandle app) {
  co_await services->check_from_menu(app);
}

boost::asio::awaitable<void> run_confirm_quit(Services_ptr services, AppHandle app) {
  co_await services->confirm_quit(app);
}

boost::asio::awaitable<void> notification_task(Services_ptr services, AppHandle app) {
  // setup has already called begin_startup. Both ways out that have a slot therefore call
  // end_startup, with the error or without; if one left it out, commands waiting for the manager
  // would not learn that start-up is over.
  auto slot = app.try_state<NotificationManagerSlot>();
  auto manager = co_await services->initialize_notification_manager(app);
  if (!manager) {
    common::log::error(kTarget, "Failed to initialize notification manager: {}", manager.error());
    if (slot) slot->end_startup(manager.error());
    co_return;
  }
  // Consent is granted anew at every start.
  if (auto consent = co_await (*manager)->set_consent(true); !consent) {
    common::log::error(kTarget, "Failed to set initial consent: {}", consent.error());
  }
  // Like a failure to set consent, a refused permission is only logged, and the manager is still
  // stored for use.
  if (auto permission = co_await (*manager)->request_permission(); !permission) {
    common::log::error(kTarget, "Failed to request initial permission: {}", permission.error());
  }
  if (!slot) co_return;
  // store comes before end_startup, so that a command released by the latter finds the manager in
  // its slot.
  co_await slot->store(std::move(*manager));
  slot->end_startup();
  common::log::info(kTarget, "Notification system initialized with default permissions");
}

boost::asio::awaitable<void> whisper_task(Services_ptr services) {
  // A failed engine start does not stop the application: setup does not wait for this task, and
  // the error goes to the log alone.
  if (auto ready = co_await services->whisper_init(); !ready) {
    common::log::error(kTarget, "Failed to initialize Whisper engine on startup: {}", ready.error());
  }
}

boost::asio::awaitable<void> parakeet_task(Services_ptr services) {
  if (auto ready = co_await services->parakeet_init(); !ready) {
    common::log::error(kTarget, "Failed to initialize Parakeet engine on startup: {}", ready.error());
  }
}

boost::asio::awaitable<std::expected<void, std::string>> start_model_manager(const Services& services,
                                                                            const AppHandle& app) {
  // The reference parameters are valid across the suspension because model_manager_task awaits
  // this call directly and holds both objects in its own frame. state stays in this frame for the
  // same reason, as the creation works on what it points to.
  auto state = app.try_state<ModelManagerState>();
  if (!state) co_return std::unexpected(std::string("the model manager slot is not registered"));
  // Through the one serialised creation that the commands use too.
  co_return co_await summary::builtin_models::init_model_manager_at_startup(summary::builtin_models::host_for(app),
                                                                           *state, services.new_model_manager);
}

boost::asio::awaitable<void> model_manager_task(Services_ptr services, AppHandle app) {
  auto started = co_await start_model_manager(*services, app);
  if (started) {
    common::log::info(kTarget, "ModelManager initialized successfully at startup");
  } else {
    common::log::warn(kTarget, "Failed to initialize ModelManager at startup: {}", started.error());
    common::log::warn(kTarget, "ModelManager will be lazy-initialized on first use");
  }
}

// Only the menu and the two models folders can make this return an error; a missing tray is
// logged, and the spawned tasks report their own failures. Each models folder is set before the
// task for its engine is spawned, since that task may start on another thread at once.
std::expected<void, std::string> setup(const Services_ptr& services, AppHandle& app) {
  auto menu = services->app_menu(app);
  if (!menu) return std::unexpected(std::move(menu.error()));
  if (auto installed = app.set_menu(*menu); !installed) return std::unexpected(std::move(installed.error()));
  common::log::info(kTarget, "Application setup complete");

  services->show_main_window_on_launch(app);
  if (auto tray = services->create_tray(app); !tray) {
    common::log::error(kTarget, "Failed to create system tray: {}", tray.error());
  }
  app.runtime().spawn(run_background_checks(services, app));

  common::log::info(kTarget, "Initializing notification system...");
  // Commands that need the manager wait for this task rather than fail
  // while it runs.
  if (auto slot = app.try_state<NotificationManagerSlot>()) slot->begin_startup();
  // Spawned after begin_startup, not before: otherwise a command could look at the slot before
  // start-up was marked as running.
  app.runtime().spawn(notification_task(services, app));

  // Without a data folder the engines would keep models somewhere else
  // entirely: start-up stops instead.
  if (auto set = services->whisper_set_models_directory(app); !set) return std::unexpected(std::move(set.error()));
  app.runtime().spawn(whisper_task(services));

  if (auto set = services->parakeet_set_models_directory(app); !set) return std::unexpected(std::move(set.error()));
  app.runtime().spawn(parakeet_task(services));

  app.runtime().spawn(model_manager_task(services, app));
  return {};
}

// --- Handlers -------------------------------------------------------------------------

void on_menu_event(const Services_ptr& services, AppHandle& app, const shell::MenuEvent& event) {
  if (event.id == "app-check-updates") {
    app.runtime().spawn(run_check_from_menu(services, app));
  } else if (event.id == "app-quit") {
    app.exit(0);
  }
}

// Closing the main window never quits. With a tray icon to bring it back the
// window hides; without one it is minimised, so that a running recording
// stays within reach.
void on_window_event(const Services_ptr& services, const AppHandle& app, shell::Window& window,
                     shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::close_requested || window.label() != kMainWindow) return;
  // Done before either attempt, so the window stays open even if hiding or minimising it fails.
  // Windows with another label have returned above and are left to close.
  event.prevent_close();
  // Asked at every close request instead of being remembered from create_tray, so the answer is
  // the one that holds at that moment.
  if (services->tray_icon_shown(app)) {
    if (auto hidden = window.hide(); hidden) {
      common::log::info(kTarget, "Main window hidden to tray on close request");
    } else {
      common::log::error(kTarget, "Failed to hide main window on close request: {}", hidden.error());
    }
    return;
  }
  if (auto minimized = window.minimize(); minimized) {
    common::log::info(kTarget, "Main window minimized on close request (no tray icon is shown)");
  } else {
    common::log::error(kTarget, "Failed to minimize main window on close request: {}", minimized.error());
  }
}

boost::asio::awaitable<void> close_notebook(std::shared_ptr<database::AppState> state,
                                            std::shared_ptr<std::promise<void>> done) {
  // state is held by value, so the database manager stays alive for this work even after
  // notebook_cleanup has stopped waiting.
  co_await state->db_manager.cleanup_async();
  done->set_value();
}

void notebook_cleanup(const Services& services, const AppHandle& app) {
  auto state = app.try_state<database::AppState>();
  if (!state) {
    common::log::warn(kTarget, "AppState not available for database cleanup (likely first launch)");
    return;
  }
  common::log::info(kTarget, "Starting database cleanup...");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // done is moved, not copied, so the task holds the only reference. If the cleanup throws, the
  // promise goes with the task and finished becomes ready with a broken-promise error, which get
  // reports below; a copy kept here would make that case wait out the whole limit. The future has
  // to be taken before the move.
  app.runtime().spawn(close_notebook(std::move(state), std::move(done)));
  // Blocks the thread that handles the exit while the runtime does the closing. A timeout does not
  // cancel the task; this function merely stops waiting for it.
  if (finished.wait_for(services.database_cleanup_limit) != std::future_status::ready) {
    common::log::error(kTarget, "Database cleanup did not finish within {} ms; exiting without it",
                       services.database_cleanup_limit.count());
    return;
  }
  try {
    finished.get();
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Database cleanup failed: {}", e.what());
    return;
  }
  common::log::info(kTarget, "Database cleanup completed successfully");
}

void on_exit(const Services& services, AppHandle& app) {
  common::log::info(kTarget, "Application exiting, cleaning up resources...");
  // The order matters: the database is closed, or its time has run out, before install_on_exit is
  // called. A slow database therefore delays that last step by no more than
  // database_cleanup_limit.
  services.discard_all();
  notebook_cleanup(services, app);
  common::log::info(kTarget, "Application cleanup complete");
  services.install_on_exit(app);
}

void on_run_event(const Services_ptr& services, AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::exit_requested: {
      // The application's own restart (notebook lock, update) always passes.
      if (event.exit_code == shell::kRestartExitCode) return;
      // Returning without prevent_exit lets the exit go ahead. It is held back only when quitting
      // has not been confirmed and there are pending meetings.
      if (QUIT_CONFIRMED.load(std::memory_order_acquire)) return;
      if (services->pending_meeting_ids().empty()) return;
      event.prevent_exit();
      // One question at a time, however often quit is chosen meanwhile.
      if (!ASKING.exchange(true)) app.runtime().spawn(run_confirm_quit(services, app));
      return;
    }
    case shell::RunEventKind::exit:
      on_exit(*services, app);
      return;
    case shell::RunEventKind::reopen:
      services->focus_main_window(app);
      return;
  }
}

// --- The real start ----------------------------------------------------------------------

struct AppContext {
  shell::AppConfig config;
};

// The configuration, with the packaged front end and the updater settings
// checked before anything is built from them.
std::expected<AppContext, std::string> build_application_context() {
  AppContext context{shell::default_config()};
  const std::string page = "/" + context.config.main_window.url;
  auto index = shell::assets::resolve(page);
  // The key is compared as well, so a lookup answered with some other asset counts as a missing
  // page. A URL of `index.html` must resolve to exactly `/index.html`.
  if (!index || index->key != page) return std::unexpected("the packaged front end has no " + page);
  if (auto updater = shell::app_config::check_updater_settings(shell::app_config::updater_settings()); !updater) {
    return std::unexpected("invalid updater settings: " + updater.error());
  }
  return context;
}

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// On a thread of its own with a large stack, joined at once.
AppContext create_context() {
  // The thread writes its result into this frame through the void pointer. That works because
  // pthread_join comes before result is read and before the frame ends; the join also orders the
  // write before the read, so no lock is needed.
  struct Job {
    std::optional<std::expected<AppContext, std::string>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* job = static_cast<Job*>(arg);
        // An exception leaving a thread's start function would end the process through
        // std::terminate, so its text travels back in result and is printed by the caller.
        try {
          job->result = build_application_context();
        } catch (const std::exception& e) {
          job->result = std::unexpected(std::string(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error number instead of setting errno, hence strerror(rc). There is
  // no thread to join in this case, so the process must end before the join.
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the generated context creation thread: %s\n", std::strerror(rc));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  // There are two layers: the optional is empty if the thread stored nothing, and the expected
  // inside it holds the context or the error. Both failures end with code 101, while a thread that
  // could not be created ends with 1.
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(**job.result);
}

// A log a console can follow; the logger rotates it by size, so it never
// grows without end.
bool attach_log_file(const std::filesystem::path& file) {
  (void)common::private_files::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  // The results of the two steps above are dropped, and only the attaching decides what the caller
  // is told. The chmod also applies to a folder that was there before, limiting it to its owner.
  if (auto attached = common::log::attach_file(file); !attached) {
    common::log::error(kTarget, "{}", attached.error());
    return false;
  }
  return true;
}

}  // namespace

// --- Public ------------------------------------------------------------------------------------

Services default_services() {
  // A caller can change any of these entries before handing the value to build_application, which
  // makes it constant.
  Services s;
  s.app_menu = app_menu;
  s.show_main_window_on_launch = [](const AppHandle& app) { confidential::vault::show_main_window_on_launch(app); };
  s.create_tray = [](const AppHandle& app) { return tray::create_tray(app); };
  s.tray_icon_shown = tray::tray_icon_shown;
  s.spawn_background_checks = [](AppHandle app) { return updates::spawn_background_checks(std::move(app)); };
  s.check_from_menu = [](AppHandle app) { return updates::check_from_menu(std::move(app)); };
  s.focus_main_window = tray::focus_main_window;
  s.initialize_notification_manager = new_notification_manager;
  s.notification_desktop = notifications::libnotify_desktop();
  s.whisper_set_models_directory = [](const AppHandle& app) {
    return whisper_engine::set_models_directory(app.app_data_dir());
  };
  s.whisper_init = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    // The engine's start goes through spawn_blocking and is awaited, whereas parakeet_init below
    // is called straight from its coroutine.
    co_return co_await runtime::spawn_blocking([] { return whisper_engine::whisper_init(); });
  };
  s.parakeet_set_models_directory = parakeet_engine::set_models_directory;
  s.parakeet_init = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return parakeet_engine::parakeet_init();
  };
  s.new_model_manager = [](std::optional<std::filesystem::path> dir)
      -> std::expected<std::shared_ptr<ModelManager>, std::string> {
    // A missing folder is reported as an error; no other folder is chosen in its place.
    if (!dir) return std::unexpected(std::string("No models directory given"));
    return ModelManager::new_with_models_dir(std::move(*dir));
  };
  s.pending_meeting_ids = [] { return summary::quit_guard::pending_meeting_ids(); };
  s.confirm_quit = [](AppHandle app) { return summary::quit_guard::confirm_quit(std::move(app)); };
  s.discard_all = [] { confidential::discard_all(); };
  s.install_on_exit = [](const AppHandle& app) { updates::install_on_exit(app); };
  s.updater = updates::default_updater_config();
  s.total_memory_bytes = summary::summary_engine::commands::total_physical_memory_bytes;
  s.launcher = std::make_shared<console_utils::PosixLauncher>();
  // On failure log_file just keeps its initial value. start_logging works out the same path for
  // itself and is the one that reports the reason.
  if (auto file = console_utils::default_log_file(shell::default_config().identifier)) s.log_file = std::move(*file);
  return s;
}

void start_logging() {
  // Comes first, so that the warnings below have a logger to go to.
  common::log::init();
  auto file = console_utils::default_log_file(shell::default_config().identifier);
  if (!file) {
    common::log::warn(kTarget, "The log stays on the terminal only: {}", file.error());
    return;
  }
  // Without its file the log stays whole on the terminal.
  if (!attach_log_file(*file)) return;
  std::fprintf(stderr, "Fennelstow writes its log to %s; this terminal shows only its warnings and errors.\n",
               debug_text(file->string()).c_str());
  // Changed last, once the file is known to take the log; an earlier return leaves the terminal's
  // level alone. The notice above uses fprintf, so it appears whatever the level is.
  common::log::set_terminal_level(common::log::Level::warn);
}

void build_application(shell::Application& app) { build_application(app, default_services()); }

void build_application(shell::Application& app, Services services) {
  // The handlers and tasks share this one constant object, so they read the table without a lock.
  auto shared = std::make_shared<const Services>(std::move(services));
  const AppHandle& handle = app.handle();
  // whisper.cpp's process set-up (environment, back ends) before any engine exists.
  whisper_engine::prepare_process();
  handle.manage(ParallelProcessorState::create());
  const std::shared_ptr<notifications::Desktop> notification_desktop =
      shared->notification_desktop ? shared->notification_desktop : notifications::libnotify_desktop();
  auto notification_slot = std::make_shared<NotificationManagerSlot>();
  // env is filled in before the slot is managed, so whoever looks the slot up finds it complete.
  // The same desktop object also serves the default update notices further down.
  notification_slot->env.desktop = notification_desktop;
  notification_slot->env.config_dir = [dir = handle.config_dir()] { return dir; };
  handle.manage(std::move(notification_slot));
  handle.manage(std::make_shared<SystemAudioDetectorSlot>());
  auto model_manager = std::make_shared<ModelManagerState>();
  // No manager is created here. The slot only receives the way to make one, which
  // start_model_manager uses later.
  model_manager->make = shared->new_model_manager;
  handle.manage(std::move(model_manager));
  // A copy, since shared is constant. Hooks that the services already set are kept, and only the
  // empty ones get a default below.
  updates::UpdateHooks update_hooks = shared->update_hooks;
  if (!update_hooks.focus_main_window) update_hooks.focus_main_window = shared->focus_main_window;
  if (!update_hooks.refresh_tray) {
    update_hooks.refresh_tray = [](const AppHandle& app) {
      // Updates is looked up at each call and not captured, because it does not exist yet: it is
      // built below from these very hooks. If it is not found, the menu is still refreshed, with
      // the update condition left as it was.
      if (auto u = app.try_state<updates::Updates>()) {
        const auto known = u->known();
        tray::set_update_condition({.version = known ? std::optional<std::string>(known->version) : std::nullopt,
                                    .installing = u->installing.load(),
                                    .install_on_quit = u->install_on_quit.load()});
      }
      tray::update_tray_menu(app);
    };
  }
  if (!update_hooks.notify) {
    // Update notices go to the desktop directly, past the notification
    // manager's consent and do-not-disturb rules.
    update_hooks.notify = [desktop = notification_desktop](const std::string& title, const std::string& body) {
      return desktop->show(title, body);
    };
  }
  // The hooks have to be complete by now, as they are moved into Updates here.
  handle.manage(std::make_shared<updates::Updates>(std::make_shared<updates::Updater>(shared->updater),
                                                   std::move(update_hooks)));

  // Each handler holds its own reference to the table, which therefore lives as long as the
  // application keeps its handlers.
  app.on_setup([shared](AppHandle& a) { return setup(shared, a); });
  app.on_menu_event([shared](AppHandle& a, const shell::MenuEvent& event) { on_menu_event(shared, a, event); });
  // The application owns its handlers, so they reach it through a reference:
  // a handle kept here would keep the application alive from inside.
  app.on_window_event([shared, &app](shell::Window& window, shell::WindowEvent& event) {
    on_window_event(shared, app.handle(), window, event);
  });
  app.on_run_event([shared](AppHandle& a, shell::RunEvent& event) { on_run_event(shared, a, event); });

  auto context = std::make_shared<commands::Context>();
  context->launcher = shared->launcher;
  context->link_opener = shared->link_opener;
  context->total_memory_bytes = shared->total_memory_bytes;
  context->profile_service = shared->profile_service;
  context->catalogue = std::make_shared<const catalogue::CatalogueConfig>(shared->catalogue);
  context->nearai_model_list = shared->nearai_model_list;
  context->feedback = shared->feedback;
  context->nearai = shared->nearai;
  // Replaces the list that came with the copy on the line above, so the cloud and the model list
  // commands work from the same settings even if the services held two different ones.
  context->nearai.model_list = shared->nearai_model_list;
  // The console gets the same launcher and log file as the rest of the services. It has to be set
  // before the context is moved into register_commands.
  context->console = std::make_shared<console_utils::Console>(shared->launcher, shared->log_file);
  commands::register_commands(app.commands(), std::move(context));
}

void on_second_instance(const Services& services, AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  // The arguments and the folder are only logged; the one effect on this instance is that its main
  // window gets the focus.
  common::log::info(kTarget, "Second app instance requested with args: {}, cwd: {}", debug_list(args),
                    debug_text(cwd));
  services.focus_main_window(app);
}

std::optional<std::string> get_language_preference_internal() {
  auto& preference = language_preference();
  // std::mutex reports a failed lock by throwing std::system_error. An empty result thus means
  // that the lock failed, not that nothing was chosen: before the first change the value is
  // `auto-translate`.
  try {
    std::lock_guard lock(preference.mutex);
    return preference.value;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> set_language_preference(std::string language) {
  auto& preference = language_preference();
  try {
    std::lock_guard lock(preference.mutex);
    // Logged before the move, which leaves language with unspecified contents. The text is stored
    // as given, without a check against known languages.
    common::log::info(kTarget, "Setting language preference to: {}", language);
    preference.value = std::move(language);
  } catch (const std::system_error& e) {
    return std::unexpected(std::format("Failed to set language preference: {}", e.what()));
  }
  return {};
}

// Ends the process itself, through std::exit or a restart, so a caller should not count on code
// placed after the call.
void run(RunOptions options) {
  common::log::set_max_level(common::log::Level::info);
  shell::remember_executable();
  // Used twice below: for the single-instance set-up and again for a restart, which thus gets the
  // same command line.
  const std::vector<std::string> argv = own_command_line();

  AppContext context = create_context();
  Services services = default_services();

  shell::gtk::Options shell_options;
  shell_options.automation = options.window_automation;
  if (shell_options.automation) common::log::warn(kTarget, "The window accepts WebDriver automation (test build)");
  auto backend = shell::gtk::make_backend(context.config, std::move(shell_options));
  if (!backend) {
    std::fprintf(stderr, "error while building the application: %s\n", backend.error().c_str());
    std::exit(1);
  }
  auto runtime = runtime::Runtime::multi_thread();
  // The lambda bounds the application's life: app is destroyed when it returns, before the backend
  // is reset and before any exit or restart. Declared directly in run it would not be destroyed at
  // all, since std::exit does not unwind this frame.
  auto outcome = [&] {
    shell::Application app(context.config, shell::resolve_paths(context.config.identifier), *backend,
                           runtime.handle());
    // A copy for the second-instance handler. It has to be made before services is moved into
    // build_application below.
    auto shared = std::make_shared<const Services>(services);
    app.enable_single_instance(
        [shared](AppHandle& a, const std::vector<std::string>& args, const std::string& cwd) {
          on_second_instance(*shared, a, args, cwd);
        },
        argv);
    app.handle_termination_signals();
    build_application(app, std::move(services));
    // Blocks until the application has finished. The result is kept in a local, so that the
    // runtime can be shut down while app still exists.
    auto result = app.run();
    // Tasks end before the application they refer to.
    runtime.shutdown();
    return result;
  }();
  // The window shell goes before the process ends or starts again (exit
  // runs no destructors of this frame), and the tray's icon folder with it.
  backend->reset();
  if (outcome.restart) {
    // Comes back only when the restart failed, so error is read without a test and the process
    // ends with code 1.
    auto restarted = shell::restart_process(argv);
    common::log::error(kTarget, "{}", restarted.error());
    std::exit(1);
  }
  std::exit(outcome.exit_code);
}

}  // namespace app_lib
