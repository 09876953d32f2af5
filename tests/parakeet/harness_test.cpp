// The Parakeet commands through the harness executable, as the front end
// sees them: answers and events as JSON lines.
#include <gtest/gtest.h>

#include <map>

#include "../app/support.h"
#include "common/json.h"
#include "parakeet_engine/catalogue.h"
#include "support.h"

namespace app_lib::parakeet_engine {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace pt = parakeet_testing;

// Pairs one harness client with the test's temporary folder: its data directory and stderr log
// both lie under dir, so the models a test puts in dir/data/models/parakeet are the ones the
// commands work on.
class Session {
 public:
  explicit Session(const fs::path& dir) : harness_(HARNESS_PATH, dir / "data", dir / "stderr.log") {}

  // Both cmd and args are pasted in unescaped, so args must already be a valid JSON object. The
  // caller picks the id.
  ordered_json request(int id, const std::string& cmd, const std::string& args = "{}") {
    return harness_.request(id, std::format(R"("cmd":"{}","args":{})", cmd, args)).json;
  }
  // Events seen so far, then forgotten.
  std::vector<ordered_json> take_events() { return harness_.take_events(); }

 private:
  fennelstow_test::HarnessClient harness_;
};

TEST(ParakeetHarness, StateDiscoveryLoadDownloadAndDeleteCommands) {
  pt::TempDir dir;
  const fs::path models = dir.path() / "data" / "models" / "parakeet";
  const auto& v3 = catalogue()[0];
  const auto& v2 = catalogue()[1];
  pt::whole_sized_model(models / v2.name, v2);
  pt::whole_sized_model(models / v3.name, v3);
  // Rewriting v3's vocabulary at this size brings its folder to 670619705 bytes, one under the
  // minimum of 670619706 quoted in the status below, so v3 counts as corrupted while v2 stays
  // available.
  pt::whole_sized_file(models / v3.name / "vocab.txt", 93'938);

  // Nothing may land in the real user's data directory.
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  // Created once the model files and XDG_DATA_HOME are in place, because a child process gets its
  // environment when it starts.
  Session s(dir.path());
  // Folds success and failure into one value to compare; a line without "ok" counts as a failure.
  // The line is const, so the key that is picked has to be present.
  auto answer = [](const ordered_json& line) { return line.value("ok", false) ? line["result"] : line["error"]; };

  // The start-up task creates the engine after setting the models folder.
  ordered_json directory;
  // Up to 500 tries with 10 ms pauses give start-up about five seconds. Ids 100 to 599 stay clear
  // of the numbered requests below. If time runs out, the "not initialized" text is left in
  // directory and fails the next check.
  for (int attempt = 0; attempt < 500; ++attempt) {
    directory = answer(s.request(100 + attempt, "parakeet_get_models_directory"));
    if (directory != ordered_json("Parakeet engine not initialized")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(directory, ordered_json(models.string()));
  EXPECT_EQ(answer(s.request(1, "parakeet_init")), ordered_json(nullptr));
  EXPECT_EQ(answer(s.request(2, "parakeet_get_models_directory")), ordered_json(models.string()));
  auto list = s.request(3, "parakeet_get_available_models");
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  ASSERT_EQ(list["result"].size(), 2u);
  // Comparing dumps also pins the key order, which ordered_json keeps as inserted. Corrupted is an
  // object with sizes, whereas Available is a bare string.
  EXPECT_EQ(list["result"][0]["status"].dump(), R"({"Corrupted":{"file_size":670619705,"expected_min_size":670619706}})");
  // The j delimiter is needed because the text holds a parenthesis followed by a quote, in "Fast
  // (v2)", which would end a plain raw string. Doubled braces are literal ones for std::format.
  EXPECT_EQ(list["result"][1].dump(),
            std::format(R"j({{"name":"parakeet-tdt-0.6b-v2-int8","path":"{}","size_mb":661,"quantization":"Int8",)j"
                        R"j("speed":"Fast (v2)","status":"Available","description":"Previous version with int8 )j"
                        R"j(quantization, good balance of speed and accuracy"}})j",
                        (models / v2.name).string()));
  EXPECT_EQ(answer(s.request(4, "parakeet_has_available_models")), ordered_json(true));
  EXPECT_EQ(answer(s.request(5, "parakeet_is_model_loaded")), ordered_json(false));
  EXPECT_EQ(answer(s.request(6, "parakeet_get_current_model")), ordered_json(nullptr));
  // Queries raise no events, so the counts below start from nothing.
  EXPECT_TRUE(s.take_events().empty());

  auto load = s.request(7, "parakeet_load_model", R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})");
  const std::string load_error =
      "Failed to load Parakeet model: Parakeet model parakeet-tdt-0.6b-v3-int8 is corrupted and cannot be loaded";
  EXPECT_EQ(answer(load), ordered_json(load_error));
  auto events = s.take_events();
  // A refused load still announces its start, then fails with the same prefixed text as the
  // answer.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(),
            R"({"event":"parakeet-model-loading-started","payload":{"modelName":"parakeet-tdt-0.6b-v3-int8"}})");
  EXPECT_EQ(events[1]["event"], "parakeet-model-loading-failed");
  EXPECT_EQ(events[1]["payload"]["error"], load_error);

  // No download is running here: cancelling still succeeds and raises no event.
  EXPECT_EQ(answer(s.request(8, "parakeet_cancel_download", R"({"modelName":"parakeet-tdt-0.6b-v2-int8"})")),
            ordered_json("cancelled"));
  EXPECT_TRUE(s.take_events().empty());

  // The answer carries the command's prefix, while the event below has the bare cause.
  EXPECT_EQ(answer(s.request(9, "parakeet_download_model", R"({"modelName":"nope"})")),
            ordered_json("Failed to download Parakeet model: Model nope not found"));
  events = s.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"event":"parakeet-model-download-error","payload":{"modelName":"nope","error":"Model nope not found"}})");

  EXPECT_EQ(answer(s.request(10, "parakeet_delete_corrupted_model", R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})")),
            ordered_json("Successfully deleted Parakeet model 'parakeet-tdt-0.6b-v3-int8'"));
  EXPECT_FALSE(fs::exists(models / v3.name));
  // The second delete is refused because the first one turned the status into Missing.
  EXPECT_EQ(answer(s.request(11, "parakeet_delete_corrupted_model", R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})")),
            ordered_json("Failed to delete Parakeet model: Can only delete corrupted or available Parakeet models. "
                         "Model 'parakeet-tdt-0.6b-v3-int8' has status: Missing"));

  fs::remove_all(models);
  auto opened = answer(s.request(12, "open_parakeet_models_folder"));
  // Whether a folder window can open depends on the machine, so either outcome passes; what counts
  // is that the deleted folder is there again.
  EXPECT_TRUE(opened.is_null() || opened.get<std::string>().starts_with("Failed to open folder: ")) << opened.dump();
  EXPECT_TRUE(fs::is_directory(models));
}

}  // namespace
}  // namespace app_lib::parakeet_engine
