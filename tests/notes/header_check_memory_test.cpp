// The model header checks hold their memory to a small bound whatever the
// file says: a GGUF whose one key says it is 900 MiB long, one whose tensor
// name does, and a Whisper file whose vocabulary token does, each holed to
// 1000 MiB, are refused with a peak resident memory within a few MiB of a
// check of a small valid file. Each check runs in a child process of its
// own, whose peak resident memory the kernel reports on its exit; the GGUF
// files go through the readiness scan with the application's catalogue.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/model_header.h"
#include "summary/summary_engine/model_manager.h"
#include "support/notes_model_file.h"
#include "support/temp_dir.h"
#include "support/whisper_model_file.h"

namespace {

namespace fs = std::filesystem;
namespace mm = app_lib::summary::summary_engine::model_manager;
namespace common = app_lib::common;
using fennelstow_test::notes_model_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kTold = 900 * kMiB;
// Room for the allocator's and the log's own growth between two children.
constexpr long kAllowanceKiB = 8 * 1024;

void holed(const fs::path& path, const std::string& head, std::uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
  fs::resize_file(path, size);
}

// Runs `body` in a child; its exit code and peak resident memory (KiB).
struct ChildRun {
  int code = -1;
  long peak_kib = 0;
};
ChildRun in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int code = 3;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// The readiness scan of gemma3:1b's file: 0 when it is listed as `want`.
int scan_is(const fs::path& models, const mm::ModelStatus& want) {
  auto manager = mm::ModelManager::new_with_models_dir(models);
  manager->scan_models_now();
  const auto info = manager->get_model_info("gemma3:1b");
  return info && info->status == want ? 0 : 1;
}

int whisper_check(const fs::path& path, bool accepted) {
  auto file = common::FileSource::open(path);
  if (!file) return 2;
  return bool(common::check_whisper_model(*file)) == accepted ? 0 : 1;
}

TEST(HeaderCheckMemory, ToldLengthsCostNoMemory) {
  fennelstow_test::TempDir dir;
  const fs::path models = dir.path() / "models" / "summary";
  fs::create_directories(models);
  const fs::path gguf = models / "gemma-3-1b-it-Q8_0.gguf";
  const auto corrupted = mm::ModelStatus::corrupted(1000, 917);

  holed(gguf, notes_model_bytes(), 1000 * kMiB);
  const ChildRun gguf_baseline = in_child([&] { return scan_is(models, mm::ModelStatus::available()); });
  ASSERT_EQ(gguf_baseline.code, 0);

  struct Case {
    std::string name;
    std::string head;
    std::string error;
  };
  const Case cases[] = {
      {"a key of 900 MiB", notes_model_bytes({.architecture = std::nullopt, .tensors = 2, .extra_key_length = kTold}),
       "key 0 has a name of 943718400 bytes"},
      {"a tensor name of 900 MiB", notes_model_bytes({.tensor_name_length = kTold}),
       "tensor 0 has a name of 943718400 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holed(gguf, c.head, 1000 * kMiB);
    const ChildRun run = in_child([&] { return scan_is(models, corrupted); });
    EXPECT_EQ(run.code, 0);
    EXPECT_LE(run.peak_kib, gguf_baseline.peak_kib + kAllowanceKiB) << "baseline " << gguf_baseline.peak_kib << " KiB";
    const auto verdict = mm::check_gguf_layout(gguf);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "Invalid model file: " + c.error);
  }

  // whisper.cpp's legacy file: the baseline is a whole small model.
  const fs::path whisper = dir.path() / "ggml-tiny.bin";
  fennelstow_test::write_whisper_model(whisper);
  const ChildRun whisper_baseline = in_child([&] { return whisper_check(whisper, true); });
  ASSERT_EQ(whisper_baseline.code, 0);
  // The header and mel filters of a real geometry, then one vocabulary
  // token that says it is 900 MiB long.
  const fennelstow_test::WhisperGeometry geometry;
  const auto pieces = fennelstow_test::whisper_model_pieces(geometry);
  std::string head = pieces.pieces[0].bytes + std::string(pieces.pieces[0].zeros, '\0');
  fennelstow_test::whisper_file_detail::put32(head, 1);
  fennelstow_test::whisper_file_detail::put32(head, static_cast<std::int32_t>(kTold));
  holed(whisper, head, 1000 * kMiB);
  const ChildRun run = in_child([&] { return whisper_check(whisper, false); });
  EXPECT_EQ(run.code, 0);
  EXPECT_LE(run.peak_kib, whisper_baseline.peak_kib + kAllowanceKiB) << "baseline " << whisper_baseline.peak_kib << " KiB";
  auto file = common::FileSource::open(whisper);
  ASSERT_TRUE(file);
  const auto verdict = common::check_whisper_model(*file);
  ASSERT_FALSE(verdict);
  // Past the token the loader finds only zeros: no tensor it knows.
  EXPECT_EQ(verdict.error(), "Invalid model file: a tensor name of 0 bytes");
}

}  // namespace
