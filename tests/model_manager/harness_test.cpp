// The built-in model commands as the front end reaches them: through the
// harness executable, with the application's catalogue on a temporary data
// folder (no network: only files already complete are "downloaded").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The build supplies the path of the executable as a macro.
const std::string kHarness = HARNESS_PATH;

using Harness = fennelstow_test::JsonHarness;

// One process serves the whole test, and the steps build on each other: the downloaded model is
// queried first and deleted near the end.
TEST(ModelManagerHarnessTest, CommandsAndEvents) {
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path models = data / "models" / "summary";
  // gemma3:1b is 1019 MB by the catalogue: a sparse file inside its window.
  model_manager_test::sparse_file(models / "gemma-3-1b-it-Q8_0.gguf", 1000 * model_manager_test::kMiB);
  // The model file is put in place before the harness starts, so the first scan already finds it.
  // At 1000 MB it lies between 917 and 1120, the window for 1019.
  Harness h(kHarness, data, dir / "harness.log");

  ordered_json listed = h.request("builtin_ai_list_models");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["result"].size(), 4u);
  std::vector<std::string> names;
  for (const auto& m : listed["result"]) names.push_back(m["name"]);
  // Sorting leaves the order of the listing out of the check.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"gemma3:1b", "gemma3:4b", "qwen3.5:2b", "qwen3.5:4b"}));

  ordered_json info = h.request("builtin_ai_get_model_info", {{"modelName", "gemma3:1b"}});
  ASSERT_EQ(info["ok"], true);
  EXPECT_EQ(info["result"]["status"], ordered_json({{"type", "available"}}));
  EXPECT_EQ(info["result"]["path"], (models / "gemma-3-1b-it-Q8_0.gguf").string());
  EXPECT_EQ(h.request("builtin_ai_get_model_info", {{"modelName", "nope"}})["result"], nullptr);

  // The refresh argument may be left out, as here; the next request gives it.
  EXPECT_EQ(h.request("builtin_ai_is_model_ready", {{"modelName", "gemma3:1b"}})["result"], true);
  EXPECT_EQ(h.request("builtin_ai_is_model_ready", {{"modelName", "qwen3.5:2b"}, {"refresh", true}})["result"], false);
  EXPECT_EQ(h.request("builtin_ai_get_available_summary_model")["result"], "gemma3:1b");
  const ordered_json recommended = h.request("builtin_ai_get_recommended_model")["result"];
  // Either name passes, so the test does not depend on which of the two the command picks on a
  // given machine.
  EXPECT_TRUE(recommended == "qwen3.5:4b" || recommended == "qwen3.5:2b") << recommended.dump();

  // Complete already: answered at once, one report at 100, then completed.
  EXPECT_EQ(h.request("builtin_ai_download_model", {{"modelName", "gemma3:1b"}})["result"], nullptr);
  // The harness client returns the events gathered so far, not just new ones, which is why the
  // expected size grows from 2 to 3 to 4 below.
  auto progress = h.events("builtin-ai-download-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["progress"], 100);
  EXPECT_EQ(progress[0]["status"], "downloading");
  EXPECT_EQ(app_lib::common::dump_compact(progress[1]),
            R"({"model":"gemma3:1b","progress":100,"downloaded_mb":0,"total_mb":0,"speed_mbps":0,"status":"completed"})");

  ordered_json unknown = h.request("builtin_ai_download_model", {{"modelName", "../../x"}});
  // The refused name comes back unchanged in both the reply and the event, which lets the front
  // end match the error to its request.
  EXPECT_EQ(unknown["error"], "Unknown model: ../../x");
  progress = h.events("builtin-ai-download-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2]["status"], "error");
  EXPECT_EQ(progress[2]["error"], "Unknown model: ../../x");

  // Nothing is being downloaded for this model, yet the request succeeds and the front end gets
  // its cancelled event.
  EXPECT_EQ(h.request("builtin_ai_cancel_download", {{"modelName", "qwen3.5:2b"}})["result"], nullptr);
  progress = h.events("builtin-ai-download-progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(app_lib::common::dump_compact(progress[3]), R"({"model":"qwen3.5:2b","progress":0,"status":"cancelled"})");

  EXPECT_EQ(h.request("builtin_ai_delete_model", {{"modelName", "gemma3:1b"}})["result"], nullptr);
  EXPECT_FALSE(fs::exists(models / "gemma-3-1b-it-Q8_0.gguf"));
  // With the single complete model gone the answer is null, and no refresh had to be asked for.
  EXPECT_EQ(h.request("builtin_ai_get_available_summary_model")["result"], nullptr);
  EXPECT_EQ(h.request("builtin_ai_delete_model", {{"modelName", "nope"}})["error"], "Unknown model: nope");
  // A request without modelName must not succeed; the wording of the error is left open.
  EXPECT_NE(h.request("builtin_ai_is_model_ready", ordered_json::object())["ok"], true);
}

}  // namespace
