// The model commands in one fresh process: before the shared engine exists,
// the standalone scan, the models directory and its fallback, and one
// engine however many callers initialise it at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/runtime.h"
#include "support.h"
#include "whisper_engine/commands.h"

namespace app_lib::whisper_engine {
namespace {

namespace fs = std::filesystem;
using whisper_test::sized_file;
using whisper_test::TempDir;

// Drives the model commands through the stages of one process: no directory and no engine, a
// directory without an engine, then the shared engine. The commands read process-wide state, so
// the steps of the long test depend on their order and cannot be split or shuffled. Events records
// the names a command emits, and run() turns each awaitable into a plain result. The last test
// builds its own engine from environment variables and leaves the shared one alone.
struct Events {
  std::mutex mutex;
  std::vector<std::string> names;
  // The returned callback keeps a pointer to this object, so Events must outlive each command that
  // was given it. The lock allows calls from runtime threads, and the payload is dropped because
  // only names are checked.
  Emit emit() {
    return [this](std::string_view name, const nlohmann::ordered_json&) {
      std::lock_guard lock(mutex);
      names.emplace_back(name);
      return true;
    };
  }
};

EngineOptions cpu_options() {
  EngineOptions options;
  options.cpu_only = true;
  return options;
}

// Blocks the calling thread until the task ends, which is why callers may pass lambdas that
// capture locals by reference.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // A static in a function template exists once per T, so each result type gets its own runtime,
  // built on first use and kept until exit.
  static runtime::Runtime rt = runtime::Runtime::multi_thread();
  return rt.block_on(std::move(task));
}

// One test: the process-wide slots only ever fill up.
TEST(WhisperCommands, FromNoEngineToOneEngine) {
  TempDir dir;
  Events events;
  const std::string missing(kEngineMissing);

  // Nothing set up yet.
  EXPECT_EQ(run(whisper_has_available_models_command()), nlohmann::ordered_json(false));
  EXPECT_EQ(run(whisper_get_available_models_command()).error(), "Models directory not initialized");
  EXPECT_EQ(run(open_models_folder_command([](const std::string&) -> std::expected<void, std::string> { return {}; }))
                .error(),
            "Models directory not initialized");
  // Unlike the listing above, these commands need an engine, and the missing engine is reported
  // before the model name matters.
  EXPECT_EQ(run(whisper_is_model_loaded_command()).error(), missing);
  EXPECT_EQ(run(whisper_get_current_model_command()).error(), missing);
  EXPECT_EQ(run(whisper_get_models_directory_command()).error(), missing);
  EXPECT_EQ(run(whisper_validate_model_ready_command()).error(), missing);
  EXPECT_EQ(run(whisper_load_model_command("tiny", events.emit())).error(), missing);
  EXPECT_EQ(run(whisper_download_model_command("tiny", events.emit())).error(), missing);
  EXPECT_EQ(run(whisper_cancel_download_command("tiny")).error(), missing);
  EXPECT_EQ(run(whisper_delete_corrupted_model_command("tiny")).error(), missing);
  EXPECT_TRUE(events.names.empty());

  // A data folder that is a file: the directory stays unset.
  sized_file(dir / "not-a-dir", 1);
  // Success here means only that start-up may go on; the getter below shows that no directory was
  // stored.
  EXPECT_TRUE(set_models_directory(dir / "not-a-dir"));
  EXPECT_FALSE(get_models_directory());
  // No data folder at all stops the caller's start-up.
  EXPECT_EQ(set_models_directory(std::unexpected(std::string("no data folder"))),
            std::unexpected(std::string("Failed to get app data dir")));
  EXPECT_FALSE(get_models_directory());

  // The standalone scan looks at sizes only.
  ASSERT_TRUE(set_models_directory(dir / "data"));
  ASSERT_EQ(get_models_directory(), dir / "data" / "models");
  // The limit is 1 MiB, or 1,048,576 bytes: one byte less counts as Missing, exactly that much as
  // Available.
  sized_file(dir / "data" / "models" / "ggml-tiny.bin", 1'048'575, "lmgg");
  sized_file(dir / "data" / "models" / "ggml-base.bin", 1'048'576, "lmgg");
  sized_file(dir / "data" / "models" / "ggml-small.bin", 1'048'576, "<htm");
  auto scanned = run(whisper_get_available_models_command());
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 12u);
  EXPECT_EQ((*scanned)[0]["status"], "Missing");
  EXPECT_EQ((*scanned)[1]["status"], "Available");
  EXPECT_EQ((*scanned)[2]["status"], "Available");  // no header check here
  EXPECT_EQ((*scanned)[1]["path"], (dir / "data" / "models" / "ggml-base.bin").string());

  // Opening the folder creates it first.
  fs::remove_all(dir / "data" / "models");
  // Filled by the opener, to prove that it receives the models path itself and not the data
  // folder.
  std::string opened;
  EXPECT_EQ(*run(open_models_folder_command([&](const std::string& path) -> std::expected<void, std::string> {
              opened = path;
              return {};
            })),
            nullptr);
  EXPECT_EQ(opened, (dir / "data" / "models").string());
  EXPECT_TRUE(fs::is_directory(dir / "data" / "models"));
  EXPECT_EQ(run(open_models_folder_command([](const std::string&) -> std::expected<void, std::string> {
              return std::unexpected(std::string("no opener"));
            })).error(),
            "Failed to open folder: no opener");

  // Many callers at once: one engine.
  std::vector<std::thread> callers;
  std::mutex mutex;
  // A set of addresses folds equal pointers together, so its size is the number of distinct
  // engines the eight threads saw.
  std::set<WhisperEngine*> engines;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // A failed ASSERT leaves only this lambda; the thread then adds no pointer.
      ASSERT_TRUE(whisper_init());
      std::lock_guard lock(mutex);
      engines.insert(current_engine().get());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(engines.size(), 1u);
  EXPECT_EQ(*run(whisper_get_models_directory_command()), (dir / "data" / "models").string());
  EXPECT_EQ(*run(whisper_is_model_loaded_command()), false);
  EXPECT_EQ(*run(whisper_get_current_model_command()), nullptr);

  // Readiness with nothing usable on disk.
  sized_file(dir / "data" / "models" / "ggml-base.bin", 2 * 1'048'576, "lmgg");  // corrupted
  EXPECT_EQ(run(whisper_validate_model_ready_command()).error(),
            "No Whisper models are available. Please download a model to enable transcription.");
  EXPECT_EQ(*run(whisper_has_available_models_command()), false);
}

TEST(WhisperEngineFallback, UsesTheUserDataFolderWithoutADirectory) {
  TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  // No directory is given, so the path must come from the environment: XDG_DATA_HOME first, and
  // HOME with .local/share once that is unset.
  auto engine = WhisperEngine::new_with_models_dir(std::nullopt, cpu_options());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->models_dir(), home / "share" / "Fennelstow" / "models");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  engine = WhisperEngine::new_with_models_dir(std::nullopt, cpu_options());
  // Choosing the fallback path must not create it, as the next check confirms.
  EXPECT_EQ(engine->models_dir(), home / ".local" / "share" / "Fennelstow" / "models");
  EXPECT_FALSE(fs::exists(engine->models_dir()));
}

}  // namespace
}  // namespace app_lib::whisper_engine
