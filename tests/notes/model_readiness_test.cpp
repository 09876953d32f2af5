// Notes-model readiness through the built-in model commands, on real files
// in a temporary models folder with the application's catalogue: a file of
// the right size counts as ready only when the installed libllama can load
// it. Older formats, a GGUF without tensors, without an architecture or
// with one libllama does not know are listed corrupted, never offered, and
// the readiness check answers false, so the download is offered again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "state.h"
#include "summary/builtin_models/commands.h"
#include "support/notes_model_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bm = app_lib::summary::builtin_models;
using fennelstow_test::NotesModelShape;
using fennelstow_test::notes_model_bytes;
using nlohmann::ordered_json;

constexpr std::uintmax_t kMiB = 1024 * 1024;

// `head`, then a hole up to 1000 MiB: inside gemma3:1b's size window
// (917 to 1120 MB).
void sized_model(const fs::path& path, const std::string& head) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
  fs::resize_file(path, 1000 * kMiB);
}

struct Case {
  std::string name;
  std::string head;
  bool ready;
};

std::vector<Case> cases() {
  return {
      {"ggjt and zeros", "ggjt", false},
      {"ggml and zeros", "ggml", false},
      {"GGUF v3 without tensors", notes_model_bytes({.tensors = 0}), false},
      {"GGUF v3 with no keys and no tensors", std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0'), false},
      {"no general.architecture", notes_model_bytes({.architecture = std::nullopt}), false},
      {"an unknown architecture", notes_model_bytes({.architecture = "no-such-architecture"}), false},
      {"the catalogue model's own architecture", notes_model_bytes({.architecture = "gemma3"}), true},
      {"llama", notes_model_bytes(), true},
  };
}

TEST(ModelReadiness, OnlyAFileLibllamaCanLoadIsReady) {
  fennelstow_test::TempDir dir;
  const fs::path models = dir.path() / "models" / "summary";
  fs::create_directories(models);
  const fs::path file = models / "gemma-3-1b-it-Q8_0.gguf";
  bm::Host host;
  host.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
  host.emit = [](std::string_view, const ordered_json&) {};
  app_lib::ModelManagerState slot;
  auto runtime = app_lib::runtime::Runtime::current_thread();

  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    sized_model(file, c.head);
    const auto ready = runtime.block_on(bm::builtin_ai_is_model_ready(host, slot, "gemma3:1b", true));
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(*ready, c.ready);
    const auto offered = runtime.block_on(bm::builtin_ai_get_available_summary_model(host, slot));
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(*offered, c.ready ? ordered_json("gemma3:1b") : ordered_json(nullptr));
    const auto listed = runtime.block_on(bm::builtin_ai_list_models(host, slot));
    ASSERT_TRUE(listed) << listed.error();
    ordered_json status;
    for (const auto& m : *listed) {
      if (m["name"] == "gemma3:1b") status = m["status"];
    }
    EXPECT_EQ(status, c.ready ? ordered_json({{"type", "available"}})
                              : ordered_json({{"type", "corrupted"}, {"file_size", 1000}, {"expected_min_size", 917}}));
  }
}

}  // namespace
