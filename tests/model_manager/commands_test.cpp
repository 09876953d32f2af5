// The built-in model commands over the managed slot: creation on demand
// (once, however many first commands race), the query rules, and the
// download events with their exact payloads.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"
#include "summary/builtin_models/commands.h"
#include "support.h"

namespace model_manager_test {
namespace {

namespace bm = app_lib::summary::builtin_models;
using app_lib::ModelManagerState;
using app_lib::common::dump_compact;
using nlohmann::ordered_json;

// The fixture gives a test its own data folder, loopback server, runtime and empty slot. host()
// builds the callbacks the commands work through, run() drives a command to its end, and what the
// callbacks saw is left in events_ and creations_ for the assertions. Those callbacks point back
// into the fixture, so a Host must not be used after the test body ends.
class CommandsTest : public ::testing::Test {
 protected:
  // Several workers let spawned commands truly overlap, which the racing and the cancelling tests
  // depend on.
  CommandsTest() : runtime_(app_lib::runtime::Runtime::multi_thread({.worker_threads = 4})) {}

  // A host over the temporary data folder; `catalogue` empty means the
  // application's own.
  bm::Host host(std::vector<mm::CatalogueModel> catalogue = {}) {
    bm::Host h;
    h.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return temp_.path(); };
    // Commands may emit from worker threads, hence the mutex. Event name and payload are joined
    // into one string, so a comparison also pins the order of the keys and the difference between
    // 0 and 0.0.
    h.emit = [this](std::string_view event, const ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + dump_compact(payload));
    };
    // The catalogue is captured by value because this callback runs after host() has returned. The
    // counter is atomic since the first commands may race here from several workers.
    h.new_manager = [this, catalogue](fs::path dir) {
      ++creations_;
      if (catalogue.empty()) return mm::ModelManager::new_with_models_dir(std::move(dir));
      return mm::ModelManager::new_with_models_dir(std::move(dir), catalogue, test_limits());
    };
    return h;
  }
  // The place below the data folder where the manager is expected to keep its files; tests put
  // model files here and compare it with the manager's own answer.
  fs::path models() const { return temp_ / "models" / "summary"; }
  // Hands out a copy taken under the lock, so a test can walk through it while a download still
  // emits.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Blocks the test thread until the coroutine has finished and returns its value, so a command
  // can be asserted like a plain call.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  TempDir temp_;
  Server server_;
  app_lib::runtime::Runtime runtime_;
  ModelManagerState slot_;
  std::atomic<int> creations_{0};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The coroutine keeps copies of the pointers, not of what they point to, so the caller must wait
// for the task before its host, slot or counter goes away. A failed listing shows up as a count
// below the number of tasks.
boost::asio::awaitable<void> list_task(const bm::Host* host, ModelManagerState* slot, std::atomic<int>* ok) {
  auto listed = co_await bm::builtin_ai_list_models(*host, *slot);
  if (listed) ++*ok;
}
// Takes the handles by value so that they live in the coroutine itself across its suspensions.
// Waiting for them in turn takes no longer than the slowest task.
boost::asio::awaitable<void> join(std::vector<app_lib::runtime::TaskHandle> tasks) {
  for (const auto& t : tasks) co_await t.finished();
}

TEST_F(CommandsTest, RacingFirstCommandsCreateOneManager) {
  const bm::Host h = host();
  std::atomic<int> ok{0};
  std::vector<app_lib::runtime::TaskHandle> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(runtime_.spawn(list_task(&h, &slot_, &ok)));
  // The tasks hold pointers to h and ok, so they must have ended before the counts are read and
  // the locals are destroyed.
  run(join(std::move(tasks)));
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(creations_.load(), 1);
  ASSERT_TRUE(slot_.manager);
  EXPECT_EQ(slot_.manager->models_dir(), models());

  // The start-up creation finds the slot filled and leaves it alone.
  auto before = slot_.manager;
  // This factory can only give an error, so success together with an unchanged pointer shows that
  // the existing manager was kept.
  ASSERT_TRUE(run(bm::init_model_manager_at_startup(h, slot_, [](std::optional<fs::path>) -> bm::ManagerResult {
    return std::unexpected(std::string("must not be called"));
  })));
  EXPECT_EQ(slot_.manager, before);
}

TEST_F(CommandsTest, WithoutAManagerDeleteAndCancelRefuseAndListCreates) {
  const bm::Host h = host();
  // Deleting and cancelling do not create a manager as a side effect: the slot is still empty for
  // the second call, which gets the same refusal, and no event is sent for either.
  EXPECT_EQ(run(bm::builtin_ai_delete_model(slot_, "gemma3:1b")).error(), "Model manager not initialized");
  EXPECT_EQ(run(bm::builtin_ai_cancel_download(h, slot_, "gemma3:1b")).error(), "Model manager not initialized");
  EXPECT_TRUE(events().empty());
  auto listed = run(bm::builtin_ai_list_models(h, slot_));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0]["status"], ordered_json({{"type", "not_downloaded"}}));
  // Creating the manager also creates its folder, though nothing has been downloaded yet.
  EXPECT_TRUE(fs::is_directory(models()));

  bm::Host broken = host();
  // Only the data folder lookup is replaced. The same cause is then reported under two prefixes,
  // one from the listing command and one from the start-up creation.
  broken.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no home")); };
  ModelManagerState empty;
  EXPECT_EQ(run(bm::builtin_ai_list_models(broken, empty)).error(), "Failed to initialize model manager: no home");
  // The null factory is acceptable here because the data folder error ends the call before a
  // factory is needed.
  EXPECT_EQ(run(bm::init_model_manager_at_startup(broken, empty, nullptr)).error(),
            "Failed to get app data dir: no home");
}

TEST_F(CommandsTest, AvailableModelFollowsThePreference) {
  const bm::Host h = host();
  // The sink has to exist before the command runs, since the test looks for the line that command
  // logs.
  app_lib::common::log::CaptureSink logs;
  EXPECT_EQ(run(bm::builtin_ai_get_available_summary_model(h, slot_)).value(), ordered_json(nullptr));
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::info, bm::kCommandsTarget, "Available summary model check: None"));

  // gemma3:1b (1019 MB) and qwen3.5:2b (1221 MB) complete; qwen3.5:4b and
  // gemma3:4b present but far too small.
  sparse_file(models() / "gemma-3-1b-it-Q8_0.gguf", 1019 * kMiB);
  sparse_file(models() / "Qwen3.5-2B-Q4_K_M.gguf", 1221 * kMiB);
  sparse_file(models() / "Qwen3.5-4B-Q4_K_M.gguf", 100 * kMiB);
  sparse_file(models() / "gemma-3-4b-it-Q4_K_M.gguf", 2700 * kMiB);
  // The manager was created by the earlier call, before these files existed, so this answer needs
  // a new look at the folder. Two models are complete and the preference order puts qwen3.5:2b
  // ahead of gemma3:1b.
  EXPECT_EQ(run(bm::builtin_ai_get_available_summary_model(h, slot_)).value(), ordered_json("qwen3.5:2b"));
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::info, bm::kCommandsTarget,
                            "Available summary model check: Some(\"qwen3.5:2b\")"));
  EXPECT_EQ(run(bm::builtin_ai_is_model_ready(h, slot_, "qwen3.5:4b", false)).value(), ordered_json(false));
  EXPECT_EQ(run(bm::builtin_ai_is_model_ready(h, slot_, "gemma3:4b", false)).value(), ordered_json(false));
  // An unknown name is simply not ready; it is no error, even when a rescan is asked for.
  EXPECT_EQ(run(bm::builtin_ai_is_model_ready(h, slot_, "no-such:1", true)).value(), ordered_json(false));

  // Without a rescan the last scan's answer stands.
  EXPECT_EQ(run(bm::builtin_ai_is_model_ready(h, slot_, "gemma3:1b", false)).value(), ordered_json(true));
  fs::remove(models() / "gemma-3-1b-it-Q8_0.gguf");
  EXPECT_EQ(run(bm::builtin_ai_is_model_ready(h, slot_, "gemma3:1b", false)).value(), ordered_json(true));
  // The last argument asks for a rescan, and with it the deletion finally becomes visible.
  EXPECT_EQ(run(bm::builtin_ai_is_model_ready(h, slot_, "gemma3:1b", true)).value(), ordered_json(false));

  auto info = run(bm::builtin_ai_get_model_info(h, slot_, "qwen3.5:2b"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["path"], (models() / "Qwen3.5-2B-Q4_K_M.gguf").string());
  // Names are matched whole against the catalogue, so one that looks like a path yields null and
  // no file path is built from it.
  EXPECT_EQ(run(bm::builtin_ai_get_model_info(h, slot_, "../qwen3.5:2b")).value(), ordered_json(nullptr));
}

TEST_F(CommandsTest, DownloadEventsHaveTheirExactForms) {
  const bm::Host h = host({test_model("tiny:1", "tiny.gguf", server_.url()),
                           test_model("done:1", "done.gguf", server_.url())});
  sparse_file(models() / "done.gguf", 10 * kMiB);

  // Complete already: one report at 100, then completed.
  EXPECT_EQ(run(bm::builtin_ai_download_model(h, slot_, "done:1")).value(), ordered_json(nullptr));
  // The progress report carries its sizes as floating values, 10.0, while the completed event has
  // plain integer zeros. Comparing the text keeps that difference fixed.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(builtin-ai-download-progress {"model":"done:1","progress":100,"downloaded_mb":10.0,"total_mb":10.0,"speed_mbps":0.0,"status":"downloading"})",
                          R"(builtin-ai-download-progress {"model":"done:1","progress":100,"downloaded_mb":0,"total_mb":0,"speed_mbps":0,"status":"completed"})"}));
  EXPECT_EQ(server_.requests(), 0);

  events_.clear();
  EXPECT_EQ(run(bm::builtin_ai_download_model(h, slot_, "x")).error(), "Unknown model: x");
  // Cancelling succeeds although nothing is being downloaded, and still sends its event, which
  // carries just model, progress and status.
  EXPECT_EQ(run(bm::builtin_ai_cancel_download(h, slot_, "done:1")).value(), ordered_json(nullptr));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(builtin-ai-download-progress {"model":"x","progress":0,"downloaded_mb":0,"total_mb":0,"speed_mbps":0,"status":"error","error":"Unknown model: x"})",
                          R"(builtin-ai-download-progress {"model":"done:1","progress":0,"status":"cancelled"})"}));

  // A real download: progress events, then completed.
  events_.clear();
  EXPECT_EQ(run(bm::builtin_ai_download_model(h, slot_, "tiny:1")).value(), ordered_json(nullptr));
  auto seen = events();
  // How many reports a transfer makes varies with timing, so the test asks for a minimum and
  // checks the first and last events.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen.front().find(R"("progress":0,"downloaded_mb":0.0,"total_mb":10.0)") != std::string::npos)
      << seen.front();
  EXPECT_TRUE(seen.back().ends_with(R"("status":"completed"})"));
  EXPECT_EQ(read_file(models() / "tiny.gguf"), model_body());
}

// The optional stays empty until the command has returned, so the test can tell a task that never
// finished from one that failed. Read it only after the task's finished() has been awaited.
boost::asio::awaitable<void> download_task(const bm::Host* host, ModelManagerState* slot,
                                           std::optional<bm::JsonResult>* out) {
  *out = co_await bm::builtin_ai_download_model(*host, *slot, "tiny:1");
}

TEST_F(CommandsTest, CancelledDownloadEndsWithoutAnErrorEvent) {
  // The server holds the body after its first megabyte, so the download is still running when the
  // second request and the cancellation arrive.
  server_.set(Server::Mode::gated, model_body(), kMiB);
  const bm::Host h = host({test_model("tiny:1", "tiny.gguf", server_.url())});
  // Listing first fills the slot; without it the loop below could dereference a null manager
  // before the spawned task has created one.
  ASSERT_TRUE(run(bm::builtin_ai_list_models(h, slot_)));
  std::optional<bm::JsonResult> result;
  auto task = runtime_.spawn(download_task(&h, &slot_, &result));
  // The wait is bounded at 5000 rounds of 2 ms, about ten seconds, so a download that does not
  // start makes the test fail instead of hang.
  for (int i = 0; i < 5000 && !slot_.manager->is_downloading("tiny:1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Second download of the same model while the first runs.
  EXPECT_EQ(run(bm::builtin_ai_download_model(h, slot_, "tiny:1")).error(), "Download already in progress");
  EXPECT_EQ(run(bm::builtin_ai_cancel_download(h, slot_, "tiny:1")).value(), ordered_json(nullptr));
  run(task.finished());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "CANCELLED: Download cancelled by user");
  auto seen = events();
  const auto errors = std::ranges::count_if(seen, [](const std::string& e) { return e.find(R"("status":"error")") != std::string::npos; });
  EXPECT_EQ(errors, 1) << "only the refused second download reports an error";
  // The cancelled event and a last progress report come from different calls that overlap, so the
  // event may stand anywhere in the list.
  EXPECT_TRUE(seen.back().ends_with(R"("status":"cancelled"})") ||
              std::ranges::any_of(seen, [](const std::string& e) { return e.ends_with(R"("status":"cancelled"})"); }));
}

}  // namespace
}  // namespace model_manager_test
