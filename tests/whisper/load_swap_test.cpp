// A model file replaced between the engine's check and whisper.cpp's read
// of it (a download finishing, a second instance): whisper.cpp reads the
// descriptor that was checked, so a file that would make it abort the
// process (an unknown weight type, a huge hyper-parameter) is never what
// it reads; a file cut short under the load is refused.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "support/whisper_model_file.h"
#include "whisper_engine/model_file.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {
namespace {

namespace fs = std::filesystem;
using whisper_test::TempDir;

const std::string kName = "tiny-q5_1";

void put32_at(const fs::path& path, std::uint64_t offset, std::int32_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 4, static_cast<off_t>(offset)), 4);
  ::close(fd);
}

// A whole model at `path` with one hyper-parameter (0-based) changed.
void hostile_copy(const fs::path& path, int parameter, std::int32_t value) {
  fennelstow_test::write_whisper_model(path);
  put32_at(path, 4 + 4 * static_cast<std::uint64_t>(parameter), value);
}

WhisperEngine engine_over(const fs::path& dir) {
  EngineOptions options;
  options.cpu_only = true;
  return *WhisperEngine::new_with_models_dir(dir, options);
}

TEST(WhisperLoadSwap, WhisperReadsTheFileThatWasChecked) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& file, const fs::path& scratch)> swap;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"ftype 99 renamed over it",
       [](const fs::path& file, const fs::path& scratch) {
         hostile_copy(scratch / "bad", 10, 99);
         fs::rename(scratch / "bad", file);
       },
       true},
      {"a huge n_audio_state renamed over it",
       [](const fs::path& file, const fs::path& scratch) {
         hostile_copy(scratch / "bad", 2, 1 << 30);
         fs::rename(scratch / "bad", file);
       },
       true},
      {"the file removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }, true},
#if !defined(__SANITIZE_ADDRESS__)
      // The same file cut in place: whisper.cpp's reads come up short and it
      // gives up, keeping the weights it had allocated (whisper.cpp frees
      // them only through a context it returned), which a leak check
      // reports as ours.
      {"the checked file cut to half",
       [](const fs::path& file, const fs::path&) { fs::resize_file(file, fs::file_size(file) / 2); }, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models);
    const fs::path file = models / ("ggml-" + kName + ".bin");
    fennelstow_test::write_whisper_model(file);
    auto engine = engine_over(models);
    engine.discover_models();
    ASSERT_EQ(engine.model_info(kName)->status.kind, ModelStatus::Kind::Available);

    int swaps = 0;
    set_after_check_hook([&](const fs::path& checked) {
      if (checked != file || swaps++ > 0) return;
      c.swap(file, dir.path());
    });
    const auto loaded = engine.load_model(kName);
    set_after_check_hook({});
    EXPECT_EQ(swaps, 1);
    if (c.loads) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(engine.get_current_model(), kName);
      // What lies at the path now would not have passed.
      EXPECT_FALSE(WhisperEngine::validate_model_file(file));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "Model " + kName + " is corrupted and cannot be loaded");
      EXPECT_FALSE(engine.is_model_loaded());
    }

    // The engine goes on: a whole model in the same place loads.
    engine.unload_model();
    fennelstow_test::write_whisper_model(file);
    engine.discover_models();
    EXPECT_TRUE(engine.load_model(kName));
  }
}

}  // namespace
}  // namespace app_lib::whisper_engine
