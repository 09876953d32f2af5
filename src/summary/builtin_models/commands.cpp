/*
 * Commands get the shared manager from ModelManagerState through obtain, which either reads the
 * slot or runs the creation path first, and then call it and turn its answer into JSON or an error
 * string. Both creation routes, on demand and at start-up, pass their own factory to create_once,
 * so whichever runs first fills the slot and the other finds it filled. Two locks are involved:
 * the creating lock is taken first and held across the factory, the slot lock only briefly inside
 * it. Download progress travels separately from the command results, as events sent through the
 * host's emit function.
 */
#include "summary/builtin_models/commands.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/app.h"
#include "summary/summary_engine/recommendation.h"

namespace app_lib::summary::builtin_models {

namespace log = common::log;
namespace fs = std::filesystem;
using model_manager::ModelInfo;
using model_manager::ModelStatus;

namespace {

// Tells obtain whether it may create a manager. With no, an empty slot is reported as
// kNotInitialized.
enum class OnDemand : bool { no, yes };

// The manager for a command: the one in the slot, else (when the command may)
// a new one made through the serialised creation.
boost::asio::awaitable<ManagerResult> obtain(const Host& host, ModelManagerState& state, OnDemand on_demand) {
  // The common case ends here, without touching the creating lock.
  if (auto manager = co_await current(state)) co_return manager;
  if (on_demand == OnDemand::yes) {
    // init_model_manager reports only success or failure, so the slot is read again afterwards to
    // get the manager itself.
    if (auto made = co_await init_model_manager(host, state); !made) {
      co_return std::unexpected("Failed to initialize model manager: " + made.error());
    }
    if (auto manager = co_await current(state)) co_return manager;
  }
  co_return std::unexpected(std::string(kNotInitialized));
}

// Order of preference among installed models; only the relative size of the numbers matters. Names
// must match exactly, and one outside the list gets 0, which still beats the starting rank of -1
// in builtin_ai_get_available_summary_model.
int rank(std::string_view name) {
  if (name == "qwen3.5:4b") return 4;
  if (name == "qwen3.5:2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

}  // namespace

// The shared pointer is copied under the lock, so the caller's copy keeps the manager alive after
// the lock is released.
boost::asio::awaitable<std::shared_ptr<ModelManager>> current(ModelManagerState& state) {
  auto guard = co_await state.lock.lock();
  co_return state.manager;
}

boost::asio::awaitable<std::expected<Created, std::string>> create_once(ModelManagerState& state, Factory make) {
  // Held across the whole creation: a second first caller waits here and
  // then finds the manager the first one made.
  auto creating = co_await state.creating.lock();
  // The slot is checked again under the creating lock, because another caller may have filled it
  // while this one waited. The factory then doesn't run and fresh is false.
  if (auto manager = co_await current(state)) co_return Created{std::move(manager), false};
  auto made = co_await make();
  // A failed factory leaves the slot empty, so the next caller tries the creation again.
  if (!made) co_return std::unexpected(std::move(made.error()));
  {
    // The slot lock is taken only now, after the factory is done, so readers in current are not
    // held up by a slow initialisation. A filled slot is left as it is.
    auto guard = co_await state.lock.lock();
    if (!state.manager) state.manager = *made;
  }
  co_return Created{std::move(*made), true};
}

// Each lambda captures its own copy of the handle, so the Host doesn't depend on the caller's
// reference staying valid.
Host host_for(const shell::AppHandle& app) {
  Host host;
  host.app_data_dir = [app] { return app.app_data_dir(); };
  host.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) { app.emit(event, payload); };
  return host;
}

fs::path models_dir_under(const fs::path& app_data_dir) { return app_data_dir / "models" / "summary"; }

boost::asio::awaitable<std::expected<void, std::string>> init_model_manager(const Host& host,
                                                                            ModelManagerState& state) {
  // The lambda refers to host and state, so both must outlive the await. create_once takes the
  // factory by value and keeps it in its own frame, which keeps these captures alive while the
  // factory coroutine is suspended.
  auto created = co_await create_once(state, [&host, &state]() -> boost::asio::awaitable<ManagerResult> {
    auto dir = host.app_data_dir();
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    std::shared_ptr<ModelManager> manager;
    // A factory set in the state takes precedence over the host's. It can report an error, while
    // host.new_manager just returns a pointer.
    if (state.make) {
      auto made = state.make(models_dir_under(*dir));
      if (!made) co_return std::unexpected(std::move(made.error()));
      manager = std::move(*made);
    } else {
      manager = host.new_manager(models_dir_under(*dir));
    }
    // init runs before the manager is handed to create_once, so other callers can't get one from
    // the slot whose initialisation is unfinished or failed.
    if (auto ready = co_await manager->init(); !ready) co_return std::unexpected(std::move(ready.error()));
    co_return manager;
  });
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Logged only by the call that made the manager, not by those that found it.
  if (created->fresh) log::info(kCommandsTarget, "Built-in AI model manager initialized");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> init_model_manager_at_startup(const Host& host,
                                                                                       ModelManagerState& state,
                                                                                       FallibleNew new_manager) {
  // Uses the new_manager argument and ignores both state.make and host.new_manager. Each stage
  // adds its own prefix to the error, so the start-up task can tell a missing directory from a
  // failed construction or a failed init.
  auto created = co_await create_once(state, [&]() -> boost::asio::awaitable<ManagerResult> {
    auto dir = host.app_data_dir();
    if (!dir) co_return std::unexpected("Failed to get app data dir: " + dir.error());
    auto manager = new_manager(models_dir_under(*dir));
    if (!manager) co_return std::unexpected("Failed to create ModelManager: " + manager.error());
    if (auto ready = co_await (*manager)->init(); !ready) {
      co_return std::unexpected("Failed to initialize ModelManager: " + ready.error());
    }
    co_return std::move(*manager);
  });
  // If a command has already created the manager, this succeeds without calling new_manager.
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (created->fresh) log::info(kCommandsTarget, "ModelManager initialized at startup");
  co_return std::expected<void, std::string>{};
}

// --- Payloads -----------------------------------------------------------------

Json downloading_payload(std::string_view model, const model_manager::DownloadProgress& progress) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the event.
  Json out = Json::object();
  out["model"] = model;
  out["progress"] = progress.percent;
  out["downloaded_mb"] = progress.downloaded_mb;
  out["total_mb"] = progress.total_mb;
  out["speed_mbps"] = progress.speed_mbps;
  out["status"] = "downloading";
  return out;
}

Json completed_payload(std::string_view model) {
  Json out = Json::object();
  out["model"] = model;
  // The progress is fixed at 100 and the sizes and speed at 0, so a listener can't read the final
  // size from this event.
  out["progress"] = 100;
  out["downloaded_mb"] = 0;
  out["total_mb"] = 0;
  out["speed_mbps"] = 0;
  out["status"] = "completed";
  return out;
}

Json error_payload(std::string_view model, std::string_view error) {
  Json out = Json::object();
  out["model"] = model;
  out["progress"] = 0;
  out["downloaded_mb"] = 0;
  out["total_mb"] = 0;
  out["speed_mbps"] = 0;
  out["status"] = "error";
  out["error"] = error;
  return out;
}

// Unlike the other payloads, this one leaves out the size and speed keys altogether.
Json cancelled_payload(std::string_view model) {
  Json out = Json::object();
  out["model"] = model;
  out["progress"] = 0;
  out["status"] = "cancelled";
  return out;
}

// --- Query commands ---------------------------------------------------------------

std::string builtin_ai_get_recommended_model() {
  // Needs no manager, so it neither creates one nor waits for a lock.
  std::string name = summary_engine::commands::get_recommended_summary_model_for_current_system();
  log::info(kCommandsTarget, "Recommended summary model: {}", name);
  return name;
}

boost::asio::awaitable<JsonResult> builtin_ai_get_available_summary_model(const Host& host, ModelManagerState& state) {
  auto manager = co_await obtain(host, state, OnDemand::yes);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  // The scan comes before the listing, so the choice rests on freshly checked statuses.
  co_await (*manager)->scan_models();
  std::optional<std::string> best;
  // Starts below the lowest rank, so an available model outside the ranking can still be chosen.
  // With gemma3:4b (2), qwen3.5:2b (3) and an unlisted model (0) available in that order, best
  // moves from the first to the second and stays there.
  int best_rank = -1;
  for (const ModelInfo& info : (*manager)->list_models()) {
    if (info.status.kind != ModelStatus::Kind::available) continue;
    const int r = rank(info.name);
    if (r >= best_rank) {  // a tie goes to the later entry
      best_rank = r;
      best = info.name;
    }
  }
  log::info(kCommandsTarget, "Available summary model check: {}",
            best ? std::format("Some(\"{}\")", *best) : std::string("None"));
  // No available model is a successful null, not an error.
  if (!best) co_return Json(nullptr);
  co_return Json(*best);
}

boost::asio::awaitable<JsonResult> builtin_ai_is_model_ready(const Host& host, ModelManagerState& state,
                                                             std::string model_name, bool refresh) {
  auto manager = co_await obtain(host, state, OnDemand::yes);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  // Without refresh the answer rests on the statuses the manager already holds.
  if (refresh) co_await (*manager)->scan_models();
  auto info = (*manager)->get_model_info(model_name);
  // A name the manager doesn't know counts as not ready instead of failing the command.
  const bool ready = info && info->status.kind == ModelStatus::Kind::available;
  log::info(kCommandsTarget, "Model '{}' ready check (refresh={}): {}", model_name, refresh, ready);
  co_return Json(ready);
}

// --- Management commands ----------------------------------------------------------

boost::asio::awaitable<JsonResult> builtin_ai_list_models(const Host& host, ModelManagerState& state) {
  auto manager = co_await obtain(host, state, OnDemand::yes);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  Json out = Json::array();
  for (const ModelInfo& info : (*manager)->list_models()) {
    auto json = info.to_json();
    // One entry that can't be converted fails the whole command; no partial list is returned.
    if (!json) co_return std::unexpected(std::move(json.error()));
    out.push_back(std::move(*json));
  }
  co_return out;
}

boost::asio::awaitable<JsonResult> builtin_ai_get_model_info(const Host& host, ModelManagerState& state,
                                                             std::string model_name) {
  auto manager = co_await obtain(host, state, OnDemand::yes);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  auto info = (*manager)->get_model_info(model_name);
  // An unknown name gives a successful null.
  if (!info) co_return Json(nullptr);
  co_return info->to_json();
}

boost::asio::awaitable<JsonResult> builtin_ai_download_model(const Host& host, ModelManagerState& state,
                                                             std::string model_name) {
  auto manager = co_await obtain(host, state, OnDemand::yes);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  // The progress callback holds its own copies of the emit function and the model name, so it
  // doesn't depend on this frame or on host. An empty emit turns the events off, but the download
  // still runs.
  auto emit = host.emit;
  auto done = co_await (*manager)->download_model_detailed(
      model_name, [emit, model_name](const model_manager::DownloadProgress& progress) {
        if (emit) emit(kProgressEvent, downloading_payload(model_name, progress));
      });
  if (done) {
    if (emit) emit(kProgressEvent, completed_payload(model_name));
    co_return Json(nullptr);
  }
  // A cancellation's event comes from the cancel command.
  if (!done.error().starts_with("CANCELLED:") && emit) emit(kProgressEvent, error_payload(model_name, done.error()));
  // The error is returned for a cancellation too; only its event is held back. An error starting
  // with "CANCELLED:" therefore reaches the caller of the download without an error event.
  co_return std::unexpected(std::move(done.error()));
}

boost::asio::awaitable<JsonResult> builtin_ai_cancel_download(const Host& host, ModelManagerState& state,
                                                              std::string model_name) {
  // Cancelling never creates a manager: with an empty slot there is no download to stop, and the
  // caller gets kNotInitialized.
  auto manager = co_await obtain(host, state, OnDemand::no);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  co_await (*manager)->cancel_download(model_name);
  // Sent here because the download command stays silent about cancellations. Removing it would
  // leave listeners without a closing event.
  if (host.emit) host.emit(kProgressEvent, cancelled_payload(model_name));
  co_return Json(nullptr);
}

boost::asio::awaitable<JsonResult> builtin_ai_delete_model(ModelManagerState& state, std::string model_name) {
  // Without a Host this command can't create a manager, so an empty slot is an error, as it is for
  // cancelling.
  auto manager = co_await current(state);
  if (!manager) co_return std::unexpected(std::string(kNotInitialized));
  auto deleted = co_await manager->delete_model(std::move(model_name));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return Json(nullptr);
}

}  // namespace app_lib::summary::builtin_models
