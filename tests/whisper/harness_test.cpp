// The Whisper and batch commands through the test harness: JSON answers,
// events and error texts as the front end sees them, with the generated
// model in the data folder.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <format>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs the harness program as a separate process over a data folder inside a temporary directory
// and talks to it in commands and JSON answers. Each test places its model files first, starts a
// session, and polls until the models folder can be asked for, as the engine is made by a start-up
// task. After that the order of commands matters, because the process keeps the loaded model, the
// batch processor and its counts between calls. Events pile up until they are taken, so each check
// covers what was sent since the one before. The tests end by expecting the process to finish with
// 0.
class Session {
 public:
  explicit Session(const fs::path& dir) : harness_(HARNESS_PATH, dir / "data", dir / "stderr.log") {}

  // Returns the raw answer and checks nothing, which suits polling while failures are still
  // expected.
  ordered_json call(const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    return harness_.call(cmd, args).json;
  }
  // An answer without the "ok" field counts as a failure, through the default of false. The
  // failure is recorded but the test goes on. A missing result comes back as JSON null.
  ordered_json ok(const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    auto answer = call(cmd, args);
    EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << common::dump_compact(answer);
    return answer.value("result", ordered_json());
  }
  // The default is turned round here: an answer without "ok" is read as true and so fails this
  // check too. The error text is empty if none was sent.
  std::string error(const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    auto answer = call(cmd, args);
    EXPECT_EQ(answer.value("ok", true), false) << cmd << ": " << common::dump_compact(answer);
    return answer.value("error", std::string());
  }
  // Events since the last call of this, as {"event":..,"payload":..}.
  std::vector<ordered_json> take_events() { return harness_.take_events(); }
  // Threads of the harness process right now.
  std::size_t threads() const {
    // Linux keeps one directory per thread under /proc/<pid>/task, so counting the entries counts
    // the threads. The number is a snapshot and can change at once.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(std::format("/proc/{}/task", harness_.pid()))) ++count;
    return count;
  }
  int finish() { return harness_.finish(); }

 private:
  fennelstow_test::HarnessClient harness_;
};

// Builds the shape that take_events returns. Two ordered_json objects are equal only if their keys
// come in the same order, so "event" must stay first.
ordered_json event(const std::string& name, ordered_json payload) {
  return ordered_json{{"event", name}, {"payload", std::move(payload)}};
}

TEST(WhisperHarness, ModelCommandsAndEvents) {
  whisper_test::TempDir dir;
  const fs::path models = dir / "data" / "models";
  // The files are in place before the process starts, so the first scan of the folder can see
  // them.
  whisper_test::place_model(models, "tiny-q5_1");
  whisper_test::sized_file(models / "ggml-base.bin", 3 * 1024 * 1024, "lmgg");  // too small: corrupted
  Session s(dir.path());

  // The start-up task makes the engine once the set-up has set its folder
  // (commands may reach the harness before that).
  ASSERT_TRUE(whisper_test::eventually([&] { return s.call("whisper_get_models_directory").value("ok", false); }));
  // A command without a result answers with null.
  EXPECT_EQ(s.ok("whisper_init"), nullptr);
  EXPECT_EQ(s.ok("whisper_get_models_directory"), models.string());
  auto listed = s.ok("whisper_get_available_models");
  ASSERT_EQ(listed.size(), 12u);
  // The list keeps the catalogue order, so 1 is base and 6 is tiny-q5_1. The file of 3 * 1,048,576
  // = 3,145,728 bytes is above the 1 MiB floor but below the 127 MiB that base needs.
  EXPECT_EQ(listed[1]["status"], (ordered_json{{"Corrupted", {{"file_size", 3145728}, {"expected_min_size", 133169152}}}}));
  EXPECT_EQ(listed[6]["status"], "Available");
  EXPECT_EQ(s.ok("whisper_has_available_models"), true);

  EXPECT_EQ(s.ok("whisper_is_model_loaded"), false);
  // This is more than a question: it loads the model, as the answers before and after it show.
  EXPECT_EQ(s.ok("whisper_validate_model_ready"), "tiny-q5_1");  // the first available, no events
  EXPECT_EQ(s.ok("whisper_is_model_loaded"), true);
  EXPECT_EQ(s.ok("whisper_get_current_model"), "tiny-q5_1");

  const std::string refused = "Failed to load model: Model base is corrupted and cannot be loaded";
  EXPECT_EQ(s.error("whisper_load_model", {{"modelName", "base"}}), refused);
  EXPECT_EQ(s.ok("whisper_load_model", {{"modelName", "tiny-q5_1"}}), nullptr);
  // The events were not taken before, so this list also proves that the validation above sent
  // none. Loading the model that is already loaded still sends a start and a completion. The
  // failure event carries the same full text as the command's error.
  EXPECT_EQ(s.take_events(), (std::vector<ordered_json>{
                                 event("model-loading-started", {{"modelName", "base"}}),
                                 event("model-loading-failed", {{"modelName", "base"}, {"error", refused}}),
                                 event("model-loading-started", {{"modelName", "tiny-q5_1"}}),
                                 event("model-loading-completed", {{"modelName", "tiny-q5_1"}}),
                             }));

  EXPECT_EQ(s.error("whisper_download_model", {{"modelName", "large-v2"}}),
            "Failed to download model: Unsupported model: large-v2");
  // The event has the inner error without the "Failed to download model: " that the command puts
  // in front. An unknown model sends this one event and no progress before it.
  EXPECT_EQ(s.take_events(), (std::vector<ordered_json>{event(
                                 "model-download-error", {{"modelName", "large-v2"}, {"error", "Unsupported model: large-v2"}})}));
  // Cancelling succeeds even though no download of this model is running.
  EXPECT_EQ(s.ok("whisper_cancel_download", {{"modelName", "tiny"}}), "cancelled");

  // Deleting needs a file that discovery has found. A model without one is refused with its
  // status, while a name outside the catalogue is reported as not found.
  EXPECT_EQ(s.error("whisper_delete_corrupted_model", {{"modelName", "tiny"}}),
            "Failed to delete model: Can only delete corrupted or available models. Model 'tiny' has status: Missing");
  EXPECT_EQ(s.error("whisper_delete_corrupted_model", {{"modelName", "large-v2"}}),
            "Failed to delete model: Model 'large-v2' not found");
  EXPECT_EQ(s.ok("whisper_delete_corrupted_model", {{"modelName", "base"}}), "Successfully deleted corrupted model 'base'");
  EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
  // The loaded, intact model next to the deleted file must be left alone.
  EXPECT_TRUE(fs::exists(dir / "data" / "models" / "ggml-tiny-q5_1.bin"));
  EXPECT_FALSE(s.error("whisper_load_model", ordered_json::object()).empty());  // the shell refuses a missing name
  // Nothing since the last check sends an event: not the cancel, nor the deletions, nor the load
  // refused for its missing name.
  EXPECT_TRUE(s.take_events().empty());

  EXPECT_EQ(s.finish(), 0);
}

TEST(WhisperHarness, BatchCommands) {
  whisper_test::TempDir dir;
  whisper_test::place_model(dir / "data" / "models", "tiny-q5_1");
  Session s(dir.path());
  // Uses call and not ok, because an early failure is expected here and must not be recorded as a
  // test failure.
  ASSERT_TRUE(whisper_test::eventually([&] { return s.call("whisper_get_models_directory").value("ok", false); }));
  const std::string missing = "Parallel processor not initialized";
  // Until a processor is set up, every command that acts on one gives the same error.
  for (const char* cmd : {"get_parallel_processing_status", "stop_parallel_processing", "pause_parallel_processing",
                          "resume_parallel_processing"}) {
    EXPECT_EQ(s.error(cmd), missing) << cmd;
  }
  // The missing processor is reported although the batch is empty as well.
  EXPECT_EQ(s.error("start_parallel_processing", {{"audioChunks", ordered_json::array()}, {"modelName", "tiny-q5_1"}}),
            missing);

  // At 2 samples per second, 1000 ms hold 2 samples, so five samples give chunks of 2, 2 and 1.
  // The last lasts 1 / 2 s = 500 ms, and each start is the id times 1000 ms. Whole numbers in the
  // input come back as floats.
  EXPECT_EQ(s.ok("prepare_audio_chunks", {{"audioData", {0, 1, 2, 3, 4}}, {"sampleRate", 2}, {"chunkDurationMs", 1000}}),
            ordered_json::parse(R"([
              {"id":0,"data":[0.0,1.0],"sample_rate":2,"start_time_ms":0.0,"duration_ms":1000.0},
              {"id":1,"data":[2.0,3.0],"sample_rate":2,"start_time_ms":1000.0,"duration_ms":1000.0},
              {"id":2,"data":[4.0],"sample_rate":2,"start_time_ms":2000.0,"duration_ms":500.0}])"));
  // The chunk length may be left out, and no audio gives no chunks instead of an error.
  EXPECT_EQ(s.ok("prepare_audio_chunks", {{"audioData", ordered_json::array()}, {"sampleRate", 16000}}),
            ordered_json::array());
  // Three ways to a chunk without a single sample: a rate of 0, a length of 0, and 0.01 ms at 16
  // kHz, which is 0.16 of a sample.
  for (auto args : {ordered_json{{"audioData", {1}}, {"sampleRate", 0}},
                    ordered_json{{"audioData", {1}}, {"sampleRate", 16000}, {"chunkDurationMs", 0}},
                    ordered_json{{"audioData", {1}}, {"sampleRate", 16000}, {"chunkDurationMs", 0.01}}}) {
    EXPECT_EQ(s.error("prepare_audio_chunks", args), "Chunk length must be at least one sample");
  }

  // The number depends on the machine, so only its bounds are fixed.
  const auto workers = s.ok("calculate_optimal_workers");
  EXPECT_GE(workers.get<int>(), 1);
  EXPECT_LE(workers.get<int>(), 4);
  auto constraints = s.ok("check_resource_constraints");
  EXPECT_TRUE(constraints.contains("can_proceed"));
  // This check works before any processor has been set up.
  auto report = s.ok("test_parallel_processing_setup").get<std::string>();
  EXPECT_TRUE(report.ends_with("✅ Parallel processor: Can be initialized\n")) << report;

  // The number of workers in the answer is not compared with the 8 asked for; only the words
  // around it are fixed.
  const auto init = s.ok("initialize_parallel_processor", {{"maxWorkers", 8}}).get<std::string>();
  EXPECT_TRUE(init.starts_with("Parallel processor initialized with ")) << init;
  EXPECT_TRUE(init.ends_with(" workers, 512MB memory per worker")) << init;

  // The chunk has every other field, so the message must name the one that is absent. Nothing is
  // started.
  EXPECT_EQ(s.error("start_parallel_processing",
                    {{"audioChunks", {{{"id", 1}, {"data", ordered_json::array()}, {"sample_rate", 16000}, {"start_time_ms", 0}}}},
                     {"modelName", "tiny-q5_1"}}),
            "Failed to parse audio chunks: missing field `duration_ms`");

  const auto speech = whisper_test::speech("Status of the quarterly report.", dir.path());
  // 1500 ms at 16 kHz are 24,000 samples per chunk. The chunks go back unchanged as the input of
  // the batch.
  auto chunks = s.ok("prepare_audio_chunks", {{"audioData", speech}, {"sampleRate", 16000}, {"chunkDurationMs", 1500}});
  ASSERT_GE(chunks.size(), 1u);
  // The answer comes when the batch has been started, not when it is done, so the status has to be
  // polled next.
  EXPECT_EQ(s.ok("start_parallel_processing", {{"audioChunks", chunks}, {"modelName", "tiny-q5_1"}}),
            std::format("Started parallel processing of {} chunks with model tiny-q5_1", chunks.size()));
  // Declared outside the lambda so that the last status read can be shown if the wait runs out.
  ordered_json status;
  ASSERT_TRUE(whisper_test::eventually([&] {
    status = s.ok("get_parallel_processing_status");
    return status["completed_chunks"] == chunks.size();
  })) << common::dump_compact(status);
  // Pausing and resuming are accepted even when all chunks are already done.
  EXPECT_EQ(s.ok("pause_parallel_processing"), "Processing paused");
  EXPECT_EQ(s.ok("resume_parallel_processing"), "Processing resumed");
  EXPECT_EQ(s.ok("stop_parallel_processing"), "Processing stopped");
  status = s.ok("get_parallel_processing_status");
  // The counts of the finished batch stay readable after the stop, and the resume has cleared the
  // pause flag. In the format string doubled braces stand for single ones, and {0} puts the same
  // number in both places.
  EXPECT_EQ(common::dump_compact(status),
            std::format(R"({{"total_chunks":{0},"pending_chunks":0,"processing_chunks":0,"completed_chunks":{0},)"
                        R"("failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":true}})",
                        chunks.size()));
  // The temperature may be unknown, and is then null rather than a made-up number.
  auto resources = s.ok("get_system_resources");
  EXPECT_EQ(resources["cpu_temperature_celsius"], nullptr);
  EXPECT_TRUE(s.take_events().empty());  // the batch processor emits none
  EXPECT_EQ(s.finish(), 0);
}

// Found by an outside tester: a sample no float holds came back as null, and
// a batch with an unknown model or no workers stayed pending for ever.
TEST(WhisperHarness, BatchRefusesWhatCannotRun) {
  whisper_test::TempDir dir;
  whisper_test::place_model(dir / "data" / "models", "tiny-q5_1");
  Session s(dir.path());
  ASSERT_TRUE(whisper_test::eventually([&] { return s.call("whisper_get_models_directory").value("ok", false); }));
  // Both values fit a double but lie just outside the range of a float, which ends near
  // 3.4028235e38 on either side. One such sample refuses the whole call, although the 0.5 before
  // it is fine.
  for (const auto& [sample, shown] : {std::pair{ordered_json(1e39), "1e+39"}, std::pair{ordered_json(-3.5e38), "-3.5e+38"}}) {
    EXPECT_EQ(s.error("prepare_audio_chunks", {{"audioData", {0.5, sample}}, {"sampleRate", 16000}}),
              std::format("invalid argument `audioData` for command `prepare_audio_chunks`: invalid value: floating "
                          "point `{}`, expected f32",
                          shown));
  }
  // The largest float itself is fine.
  EXPECT_EQ(s.ok("prepare_audio_chunks", {{"audioData", {3.4028235e38}}, {"sampleRate", 16000}})[0]["data"],
            ordered_json::parse("[3.4028235e+38]"));

  EXPECT_EQ(s.error("initialize_parallel_processor", {{"maxWorkers", 0}}),
            "Failed to initialize parallel processor: maxWorkers must be at least 1");
  // The refused set-up must not leave a half-made processor behind, so the status still answers as
  // if none had been tried.
  EXPECT_EQ(s.error("get_parallel_processing_status"), "Parallel processor not initialized");
  s.ok("initialize_parallel_processor", {{"maxWorkers", 1}});
  // The batch has to hold samples, so that the refusals below can only be about the model.
  const ordered_json chunks = s.ok("prepare_audio_chunks", {{"audioData", {0, 0, 0}}, {"sampleRate", 16000}});
  // The model is checked when the batch is started, so the caller hears of it at once. A name
  // outside the catalogue and a known model without a file give different errors.
  EXPECT_EQ(s.error("start_parallel_processing", {{"audioChunks", chunks}, {"modelName", "no-such-model"}}),
            "Failed to start parallel processing: Model no-such-model not found");
  EXPECT_EQ(s.error("start_parallel_processing", {{"audioChunks", chunks}, {"modelName", "base"}}),
            "Failed to start parallel processing: Model base is not downloaded");
  // The processor exists now, and the two refused batches have added no chunks to it.
  EXPECT_EQ(s.ok("get_parallel_processing_status")["total_chunks"], 0);
  EXPECT_EQ(s.finish(), 0);
}

// Setting the processor up again while its batch runs ends the earlier
// workers and watch: the thread count stays where one set-up leaves it.
TEST(WhisperHarness, SettingUpAgainLeavesNoThreadsBehind) {
  whisper_test::TempDir dir;
  whisper_test::place_model(dir / "data" / "models", "tiny-q5_1");
  Session s(dir.path());
  ASSERT_TRUE(whisper_test::eventually([&] { return s.call("whisper_get_models_directory").value("ok", false); }));
  const auto speech = whisper_test::speech("Threads come and go.", dir.path());
  const auto chunks = s.ok("prepare_audio_chunks", {{"audioData", speech}, {"sampleRate", 16000}, {"chunkDurationMs", 500}});
  // With two chunks or more there can be work for both workers.
  ASSERT_GE(chunks.size(), 2u);
  // One set-up and batch; the count once the finished workers have ended
  // (the watch runs on until the next set-up or a stop).
  auto pass = [&] {
    // From the second pass on, this replaces a processor whose watch is still running, which is
    // the case under test.
    s.ok("initialize_parallel_processor", {{"maxWorkers", 2}});
    s.ok("start_parallel_processing", {{"audioChunks", chunks}, {"modelName", "tiny-q5_1"}});
    EXPECT_TRUE(whisper_test::eventually(
        [&] { return s.ok("get_parallel_processing_status")["completed_chunks"] == chunks.size(); }));
    // Settled: the same count over 40 readings in a row.
    std::size_t last = 0;
    // Any change in the number sets this back to 0. The first reading does so as well, since a
    // live process has at least one thread and the last count starts at 0.
    int same = 0;
    EXPECT_TRUE(whisper_test::eventually([&] {
      const std::size_t now = s.threads();
      same = now == last ? same + 1 : 0;
      last = now;
      return same >= 40;
    }));
    return last;
  };
  // The first pass is the measure for the later ones: it holds the threads that one set-up leaves
  // running.
  const std::size_t first = pass();
  std::vector<std::size_t> later;
  for (int i = 0; i < 3; ++i) later.push_back(pass());
  // One thread of tolerance is allowed, and three further passes make a leak show in spite of it:
  // one thread left behind each time would give first + 1, + 2 and + 3, and the second of these
  // already fails.
  for (std::size_t count : later) EXPECT_LE(count, first + 1) << first;
  // The watch of the last pass is still running, so it is stopped before the process is told to
  // finish.
  EXPECT_EQ(s.ok("stop_parallel_processing"), "Processing stopped");
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace app_lib
