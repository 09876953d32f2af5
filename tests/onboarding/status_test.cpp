// The progress record's reading rules, the writers and STATUS_WRITE, and
// completion over a real encrypted notebook. Store files live in a private
// temporary folder; each case gets a fresh store registry so it reads the
// file it wrote.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_capture.h"
#include "database/repositories/setting.h"
#include "onboarding/status.h"
#include "shell/store.h"
#include "vault/support.h"

namespace app_lib::onboarding {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vault_test::block_on;

constexpr std::string_view kTarget = "app_lib::onboarding";

// Dereferences the conversion result unchecked, so the arguments must form a valid time. For
// example, 1'760'000'000 seconds with 123'000'000 nanoseconds is 2025-10-09T08:53:20.123 UTC, the
// stamp expected in several cases below.
common::DateTimeUtc at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *common::DateTimeUtc::from_unix(seconds, nanos);
}

// Gives the cases one store file, a clock they can move and environments to reach both. Going
// through env() tests what a new process would read, while stored() looks at the file itself and
// bypasses the store.
class OnboardingTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "onboarding-status.json"; }

  // An environment over a fresh registry, so the file is read anew.
  Env env() {
    // Replaces the fixture's registry, but an Env made earlier keeps its own, since its open_store
    // holds a shared pointer to it. A case can therefore go on writing through the old Env and
    // check the result through a new one.
    registry_ = std::make_shared<shell::StoreRegistry>();
    Env e;
    e.open_store = [registry = registry_, path = file()] { return registry->open(path); };
    // Captures the fixture and not the time, so a later change of now_ is seen by environments
    // that already exist. Such an Env must not be used after the fixture is gone.
    e.now = [this] { return now_; };
    return e;
  }
  void write_raw(std::string_view text) { vault_test::write_file(file(), text); }
  // Parses the file strictly and returns its "status" value. If the parse fails, the test is
  // marked as failed and a null value comes back, so the caller's own checks still run without
  // touching a missing result.
  ordered_json stored() {
    auto parsed = common::parse_strict(vault_test::read_file(file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? (*parsed)["status"] : ordered_json();
  }

  vault_test::TempDir dir_;
  std::shared_ptr<shell::StoreRegistry> registry_;
  common::DateTimeUtc now_ = at(1'760'000'000, 123'000'000);
};

// A record with every key present, from which the table derives its cases by changing one thing at
// a time. Its last_updated differs from the test clock, so a record that was read can be told from
// a default.
constexpr std::string_view kValid =
    R"({"version":"2.0","completed":false,"current_step":2,)"
    R"("model_status":{"parakeet":"downloaded","summary":"not_downloaded","selected_summary_model":"m"},)"
    R"("last_updated":"2025-01-01T00:00:00+00:00","system_audio_skipped":true})";

TEST_F(OnboardingTest, ReaderTable) {
  // With reads true the record must come back as stored; with false both readers must answer the
  // default record.
  struct Case {
    std::string name;
    ordered_json record;
    bool reads;
  };
  const ordered_json valid = *common::parse_strict(kValid);
  // Replaces a top-level value in place, or appends it if the key is new. The nested model_status
  // cases below edit their own copies, because this helper and the next one reach just the top
  // level.
  auto with = [&](std::string_view key, ordered_json value) {
    ordered_json r = valid;
    r[std::string(key)] = std::move(value);
    return r;
  };
  auto without = [&](std::string_view key) {
    ordered_json r = valid;
    r.erase(std::string(key));
    return r;
  };
  ordered_json no_summary = valid;
  no_summary["model_status"].erase("summary");
  ordered_json null_selected = valid;
  null_selected["model_status"]["selected_summary_model"] = nullptr;
  // The table draws fine lines. Steps 0 and 255 read while -1 and 256 do not, and 1.0 is refused
  // although it is a whole number. A missing system_audio_skipped is accepted but a null one is
  // not, whereas selected_summary_model may be null.
  const std::vector<Case> cases = {
      {"valid", valid, true},
      {"extra key", with("unknown", {1, 2}), true},
      {"no system_audio_skipped", without("system_audio_skipped"), true},
      {"selected null", null_selected, true},
      {"step 255", with("current_step", 255), true},
      {"step 0", with("current_step", 0), true},
      {"step 256", with("current_step", 256), false},
      {"step -1", with("current_step", -1), false},
      {"step 1.0", with("current_step", 1.0), false},
      {"step text", with("current_step", "2"), false},
      {"no last_updated", without("last_updated"), false},
      {"no version", without("version"), false},
      {"completed as number", with("completed", 1), false},
      {"skipped null", with("system_audio_skipped", nullptr), false},
      {"model_status missing summary", no_summary, false},
      {"not an object", ordered_json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(common::dump_compact(ordered_json{{"status", c.record}}));
    Env e = env();
    const OnboardingStatus loaded = load_onboarding_status(e);
    auto got = get_onboarding_status(e);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value()) << "a stored value is never answered as none";
    if (c.reads) {
      EXPECT_EQ(loaded.to_json()["current_step"], c.record["current_step"]);
      // The fallback in value() covers the case without the key, which must read as false.
      EXPECT_EQ(loaded.system_audio_skipped, c.record.value("system_audio_skipped", false));
      EXPECT_EQ(loaded.last_updated, "2025-01-01T00:00:00+00:00");
    } else {
      // Equality includes last_updated, which works because now_ stands still during the loop. One
      // bad field discards the whole record: nothing of the valid remainder is kept.
      EXPECT_EQ(loaded, OnboardingStatus::make_default(now_));
      EXPECT_EQ(**got, OnboardingStatus::make_default(now_));
    }
  }
}

// The two readers differ when nothing is stored: get_onboarding_status answers an empty optional,
// while load_onboarding_status makes up a default record. The caller of the first can thus tell a
// first run from saved progress.
TEST_F(OnboardingTest, DefaultsAndAbsentRecord) {
  Env e = env();
  auto got = get_onboarding_status(e);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(is_completed(e));
  const OnboardingStatus d = load_onboarding_status(e);
  // The text pins the key order as well as the values, and shows that an unset
  // selected_summary_model is left out.
  EXPECT_EQ(common::dump_compact(d.to_json()),
            R"({"version":"1.0","completed":false,"current_step":1,)"
            R"("model_status":{"parakeet":"not_downloaded","summary":"not_downloaded"},)"
            R"("last_updated":"2025-10-09T08:53:20.123+00:00","system_audio_skipped":false})");
}

// A file that does not read (here a repeated key) must not trap the user
// in the first run: it is kept aside, the flow starts from the default, and
// completion writes a fresh file.
TEST_F(OnboardingTest, ADamagedFileIsKeptAsideAndCompletionGoesThrough) {
  // Both copies of the repeated key say true, so a reader that tolerated the repetition would
  // report a finished setup. That is_completed() is false below shows that the file was rejected
  // as a whole.
  const std::string damaged =
      R"({"status":{"version":"2.0","completed":true,"completed":true,"current_step":4,)"
      R"("model_status":{"parakeet":"downloaded","summary":"downloaded"},"last_updated":"x"}})";
  write_raw(damaged);
  auto notebook = vault_test::open_notebook(dir_ / "notebook.sqlite");
  Env e = env();
  // Has to exist before the first load, since the damage is met, and the warning logged, when the
  // file is read.
  common::log::CaptureSink logs;
  EXPECT_EQ(load_onboarding_status(e), OnboardingStatus::make_default(now_));
  EXPECT_FALSE(is_completed(e));
  auto before = get_onboarding_status(e);
  ASSERT_TRUE(before) << before.error();
  // Unlike a readable file with a bad record, which yields a default, a damaged file counts as
  // holding no record at all.
  EXPECT_FALSE(before->has_value());
  bool warned = false;
  for (const auto& r : logs.records()) {
    warned |= r.level == common::log::Level::warn && r.message.find("onboarding-status.json") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  auto done = block_on(complete_onboarding(e, notebook, "gemma3:1b"));
  ASSERT_TRUE(done) << done.error();
  // Reads through a new registry, so the completion must have reached the disk and not just the
  // store held by e.
  auto after = get_onboarding_status(env());
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->has_value());
  EXPECT_TRUE((*after)->completed);
  EXPECT_TRUE(is_completed(env()));

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("onboarding-status.json.corrupt-")) kept.push_back(entry.path());
  }
  // Several reads and one write have passed over the damaged file by now, yet it must have been
  // set aside once, byte for byte. The part of the name after "corrupt-" is left open.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(vault_test::read_file(kept[0]), damaged);
}

TEST_F(OnboardingTest, SaveStampsTheTimeAndKeepsKeyOrder) {
  Env e = env();
  auto status = OnboardingStatus::decode(*common::parse_strict(kValid));
  ASSERT_TRUE(status);
  // An empty optional must disappear from the file instead of being written as null, which is
  // checked below.
  status->model_status.selected_summary_model.reset();
  ASSERT_TRUE(block_on(save_onboarding_status_cmd(e, *status)));
  const ordered_json record = stored();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The order in the file is fixed by the writer, so a change in the order of serialising fails
  // here even if the values are right.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "completed", "current_step", "model_status", "last_updated",
                                            "system_audio_skipped"}));
  EXPECT_EQ(record["last_updated"], "2025-10-09T08:53:20.123+00:00");
  EXPECT_FALSE(record["model_status"].contains("selected_summary_model"));

  // Moves the clock under the same Env. With no nanoseconds the stamp has no fraction, "21+00:00",
  // where the first save gave "20.123+00:00".
  now_ = at(1'760'000'001);
  ASSERT_TRUE(block_on(save_onboarding_status_cmd(e, *status)));
  EXPECT_EQ(stored()["last_updated"], "2025-10-09T08:53:21+00:00");
  // What was saved reads back as saved.
  auto back = get_onboarding_status(env());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->current_step, 2);
  EXPECT_TRUE((*back)->system_audio_skipped);
}

TEST_F(OnboardingTest, CompletionOverARealNotebook) {
  auto notebook = vault_test::open_notebook(dir_ / "notebook.sqlite");
  Env e = env();
  // Progress as it stands just before the end: step 3, not completed. system_audio_skipped differs
  // from its default, so that its survival through completion can be seen.
  auto progress = OnboardingStatus::make_default(now_);
  progress.version = "2.0";
  progress.current_step = 3;
  progress.system_audio_skipped = true;
  ASSERT_TRUE(block_on(save_onboarding_status_cmd(e, progress)));
  EXPECT_FALSE(is_completed(e));

  auto done = block_on(complete_onboarding(e, notebook, "gemma3:1b"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(is_completed(e));
  // The step goes from 3 to 4 and both model states become downloaded. The chosen summary model
  // comes from the argument, and system_audio_skipped from the record saved before.
  EXPECT_EQ(common::dump_compact(stored()),
            R"({"version":"2.0","completed":true,"current_step":4,)"
            R"("model_status":{"parakeet":"downloaded","summary":"downloaded","selected_summary_model":"gemma3:1b"},)"
            R"("last_updated":"2025-10-09T08:53:20.123+00:00","system_audio_skipped":true})");

  using database::repositories::SettingsRepository;
  // Completion also writes to the notebook. The result has two layers, and both must hold before
  // (**settings) may be read, hence the double check that follows.
  auto settings = notebook->db_manager.pool()->with_connection(
      [](database::Connection& db) { return SettingsRepository::get_model_config(db); });
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((**settings).provider, "builtin-ai");
  EXPECT_EQ((**settings).model, "gemma3:1b");
  EXPECT_EQ((**settings).whisperModel, "large-v3");
  EXPECT_EQ((**settings).ollamaEndpoint, std::nullopt);
  auto speech = notebook->db_manager.pool()->with_connection(
      [](database::Connection& db) { return SettingsRepository::get_transcript_config(db); });
  ASSERT_TRUE(speech && *speech);
  EXPECT_EQ((**speech).provider, "parakeet");
  EXPECT_EQ((**speech).model, "parakeet-tdt-0.6b-v3-int8");

  // A late progress save cannot undo the completion.
  const std::string before = vault_test::read_file(file());
  common::log::CaptureSink logs;
  // Moving the clock by 100 seconds makes the byte comparison sharper: a rewrite would change
  // last_updated even if it kept everything else.
  now_ = at(1'760'000'100);
  ASSERT_TRUE(block_on(save_onboarding_status_cmd(e, progress)));
  EXPECT_EQ(vault_test::read_file(file()), before);
  // The caller gets a success for the ignored save, so this log line is where the skipping shows.
  // Level, target and text are all pinned.
  EXPECT_TRUE(logs.contains(common::log::Level::info, kTarget,
                            "Ignoring onboarding progress save: onboarding is already complete"));

  // A save that itself says completed goes through.
  auto completed = *OnboardingStatus::decode(stored());
  // Lowers the step from 4 to 2 but keeps completed true. The save is accepted, so the guard looks
  // at the incoming completed flag and not at whether the step goes backwards.
  completed.current_step = 2;
  ASSERT_TRUE(block_on(save_onboarding_status_cmd(e, completed)));
  EXPECT_EQ(stored()["current_step"], 2);

  ASSERT_TRUE(reset_onboarding_status_cmd(e));
  auto got = get_onboarding_status(env());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(is_completed(env()));
}

// Completion writes the notebook settings before the progress record. If the settings fail, the
// record must stay as it was, or the user would count as finished without a model configuration.
TEST_F(OnboardingTest, SettingsFailureLeavesTheRecordAlone) {
  auto notebook = vault_test::open_notebook(dir_ / "notebook.sqlite");
  Env e = env();
  ASSERT_TRUE(block_on(save_onboarding_status_cmd(e, OnboardingStatus::make_default(now_))));
  const std::string before = vault_test::read_file(file());
  // Closing the pool makes the settings write fail while the notebook object itself stays valid to
  // pass in.
  notebook->db_manager.pool()->close();
  auto done = block_on(complete_onboarding(e, notebook, "m"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to save builtin-ai model config: ")) << done.error();
  EXPECT_EQ(vault_test::read_file(file()), before);
  EXPECT_FALSE(is_completed(e));
}

// Errors gather a prefix at each level they pass, and the texts differ by command, so each is
// compared separately. The yes-or-no and default readers have no way to report an error and fall
// back to "not completed".
TEST_F(OnboardingTest, StoreFailuresCarryTheirTexts) {
  Env broken;
  broken.open_store = []() -> std::expected<std::shared_ptr<shell::Store>, std::string> {
    return std::unexpected(std::string("no data folder"));
  };
  EXPECT_EQ(block_on(save_onboarding_status_cmd(broken, OnboardingStatus{})).error(),
            "Failed to save onboarding status: Failed to access onboarding store: no data folder");
  EXPECT_EQ(get_onboarding_status(broken).error(), "Failed to access store: no data folder");
  EXPECT_EQ(reset_onboarding_status_cmd(broken).error(),
            "Failed to reset onboarding status: Failed to access onboarding store: no data folder");
  EXPECT_FALSE(is_completed(broken));
  EXPECT_FALSE(load_onboarding_status(broken).completed);

  // The file's place is taken by a folder: the save cannot replace it.
  Env e = env();
  // Opens the store while the path is still free. The failures below then come from writing to the
  // disk and not from opening, as their texts show.
  ASSERT_TRUE(get_onboarding_status(e));
  fs::create_directories(file());
  auto saved = block_on(save_onboarding_status_cmd(e, OnboardingStatus{}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save onboarding status: Failed to save onboarding store to disk: "))
      << saved.error();
  auto reset = reset_onboarding_status_cmd(e);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with(
      "Failed to reset onboarding status: Failed to save onboarding store after reset: "))
      << reset.error();
}

// Coroutine bodies take their inputs as parameters: a lambda's captures
// would die with the lambda before the task runs.
boost::asio::awaitable<void> complete_task(Env e, std::shared_ptr<database::AppState> notebook) {
  auto done = co_await complete_onboarding(std::move(e), std::move(notebook), "m");
  // A non-fatal check is needed here: the ASSERT macros leave with a plain return, which a
  // coroutine does not allow.
  EXPECT_TRUE(done);
}
boost::asio::awaitable<void> save_task(Env e, OnboardingStatus stale) {
  // Holds in either order of the race, since a stale save that is ignored also answers success.
  EXPECT_TRUE(co_await save_onboarding_status_cmd(std::move(e), std::move(stale)));
}
boost::asio::awaitable<void> join(std::vector<runtime::TaskHandle> tasks) {
  // Waiting in sequence is enough, because the caller needs them all finished and not the order in
  // which they end.
  for (const auto& t : tasks) co_await t.finished();
}

// Completion and a stale progress save racing on a multi-threaded runtime:
// whichever runs first, the completion survives.
TEST_F(OnboardingTest, CompletionSurvivesRacingProgressSaves) {
  auto notebook = vault_test::open_notebook(dir_ / "notebook.sqlite");
  // The variable hides the namespace of the same name, but a name before :: is looked up among
  // namespaces and types only, so runtime::TaskHandle below still means the namespace.
  auto runtime = runtime::Runtime::multi_thread({.worker_threads = 4});
  Env e = env();
  OnboardingStatus stale = OnboardingStatus::make_default(now_);
  stale.version = "2.0";
  stale.current_step = 3;
  for (int i = 0; i < 40; ++i) {
    // Starts each round without a completed record, so a progress save can be accepted if it comes
    // first. The copies of e share one registry, so the four tasks of a round compete for the same
    // store.
    ASSERT_TRUE(reset_onboarding_status_cmd(e));
    std::vector<runtime::TaskHandle> tasks;
    tasks.push_back(runtime.spawn(complete_task(e, notebook)));
    for (int j = 0; j < 3; ++j) tasks.push_back(runtime.spawn(save_task(e, stale)));
    runtime.block_on(join(tasks));
    // The harmful order would be a save that checks the record, then the completion, then that
    // save's write. Checking and writing must be one step for this to hold in all 40 rounds.
    ASSERT_TRUE(is_completed(e)) << "iteration " << i;
  }
}

}  // namespace
}  // namespace app_lib::onboarding
