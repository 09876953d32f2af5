// Notes-model readiness through the harness, the application's own
// defaults: with gemma3:1b's file of the right size but one libllama cannot
// load, the readiness check answers false, no model is offered and the
// listing says corrupted; a loadable file in its place is ready.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness_client.h"
#include "support/notes_model_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fennelstow_test::notes_model_bytes;
using nlohmann::ordered_json;

TEST(ModelReadinessHarness, AFileLibllamaCannotLoadIsCorruptedAndNotOffered) {
  fennelstow_test::TempDir dir;
  const fs::path models = dir.path() / "data" / "models" / "summary";
  fs::create_directories(models);
  const fs::path file = models / "gemma-3-1b-it-Q8_0.gguf";
  fennelstow_test::JsonHarness h(HARNESS_PATH, dir.path() / "data", dir.path() / "harness.log");

  struct Case {
    std::string name;
    std::string head;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"ggjt and zeros", "ggjt", false},
      {"no tensors", notes_model_bytes({.tensors = 0}), false},
      {"no architecture", notes_model_bytes({.architecture = std::nullopt}), false},
      {"an unknown architecture", notes_model_bytes({.architecture = "no-such-architecture"}), false},
      {"gemma3", notes_model_bytes({.architecture = "gemma3"}), true},
      {"ggml and zeros", "ggml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.head;
    fs::resize_file(file, 1000u << 20);  // inside the catalogue's 917 to 1120 MB
    const ordered_json ready = h.request("builtin_ai_is_model_ready", {{"modelName", "gemma3:1b"}, {"refresh", true}});
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    EXPECT_EQ(ready["result"], c.ready);
    const ordered_json offered = h.request("builtin_ai_get_available_summary_model");
    EXPECT_EQ(offered["result"], c.ready ? ordered_json("gemma3:1b") : ordered_json(nullptr)) << offered.dump();
    const ordered_json listed = h.request("builtin_ai_list_models");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ordered_json status;
    for (const auto& m : listed["result"]) {
      if (m["name"] == "gemma3:1b") status = m["status"];
    }
    EXPECT_EQ(status, c.ready ? ordered_json({{"type", "available"}})
                              : ordered_json({{"type", "corrupted"}, {"file_size", 1000}, {"expected_min_size", 917}}));
  }
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
