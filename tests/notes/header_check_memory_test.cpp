// The model header checks hold their memory to a small bound whatever the
// file says: a GGUF whose one key says it is 900 MiB long, one whose tensor
// name does, and a Whisper file whose vocabulary token does, each holed to
// 1000 MiB, are refused with a peak resident memory within a few MiB of a
// check of a small valid file. Each check runs in a child process of its
// own, whose peak resident memory the kernel reports on its exit; the GGUF
// files go through the readiness scan with the application's catalogue. The
// most keys and tensors the check takes, with the longest names, cost a few
// MiB as well.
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

// Each baseline child starts right before the child it is compared with,
// from the same parent: whatever the parent grew by meanwhile (a sanitizer
// build keeps freed memory a while) is in both.
TEST(HeaderCheckMemory, ToldLengthsCostNoMemory) {
  fennelstow_test::TempDir dir;
  const fs::path whole = dir.path() / "whole" / "models" / "summary";
  const fs::path models = dir.path() / "models" / "summary";
  fs::create_directories(whole);
  fs::create_directories(models);
  holed(whole / "gemma-3-1b-it-Q8_0.gguf", notes_model_bytes(), 1000 * kMiB);
  const fs::path gguf = models / "gemma-3-1b-it-Q8_0.gguf";
  const auto corrupted = mm::ModelStatus::corrupted(1000, 917);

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
    const ChildRun baseline = in_child([&] { return scan_is(whole, mm::ModelStatus::available()); });
    ASSERT_EQ(baseline.code, 0);
    const ChildRun run = in_child([&] { return scan_is(models, corrupted); });
    EXPECT_EQ(run.code, 0);
    EXPECT_LE(run.peak_kib, baseline.peak_kib + kAllowanceKiB) << "baseline " << baseline.peak_kib << " KiB";
    const auto verdict = mm::check_gguf_layout(gguf);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "Invalid model file: " + c.error);
  }

  // whisper.cpp's legacy file: the baseline is a whole small model.
  const fs::path small = dir.path() / "ggml-tiny.bin";
  fennelstow_test::write_whisper_model(small);
  // The header and mel filters of a real geometry, then one vocabulary
  // token that says it is 900 MiB long.
  const fs::path whisper = dir.path() / "ggml-told.bin";
  const fennelstow_test::WhisperGeometry geometry;
  const auto pieces = fennelstow_test::whisper_model_pieces(geometry);
  std::string head = pieces.pieces[0].bytes + std::string(pieces.pieces[0].zeros, '\0');
  fennelstow_test::whisper_file_detail::put32(head, 1);
  fennelstow_test::whisper_file_detail::put32(head, static_cast<std::int32_t>(kTold));
  holed(whisper, head, 1000 * kMiB);
  const ChildRun baseline = in_child([&] { return whisper_check(small, true); });
  ASSERT_EQ(baseline.code, 0);
  const ChildRun run = in_child([&] { return whisper_check(whisper, false); });
  EXPECT_EQ(run.code, 0);
  EXPECT_LE(run.peak_kib, baseline.peak_kib + kAllowanceKiB) << "baseline " << baseline.peak_kib << " KiB";
  auto file = common::FileSource::open(whisper);
  ASSERT_TRUE(file);
  const auto verdict = common::check_whisper_model(*file);
  ASSERT_FALSE(verdict);
  // Past the token the loader finds only zeros: no tensor it knows.
  EXPECT_EQ(verdict.error(), "Invalid model file: a tensor name of 0 bytes");
}

// The most keys and tensors the check takes, each with the longest name it
// takes: the duplicate test holds a few bytes per name, not the names (the
// sets of names it once kept took about 43 MiB for these files).
TEST(HeaderCheckMemory, ManyLongNamesCostLittleMemory) {
  fennelstow_test::TempDir dir;
  auto u32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](std::ofstream& out, std::uint64_t v) { out.write(reinterpret_cast<const char*>(&v), 8); };
  auto str = [&](std::ofstream& out, const std::string& text) {
    u64(out, text.size());
    out << text;
  };
  auto padded = [](std::uint64_t i, std::size_t length, char fill) {
    std::string name = std::to_string(i);
    name.resize(length, fill);
    return name;
  };
  // Written straight to the file: the parent, whose memory each child
  // starts with, holds none of it.
  auto write = [&](const fs::path& path, std::uint64_t keys, std::uint64_t tensors, bool repeat_first_tensor) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "GGUF";
    u32(out, 3);
    u64(out, tensors);
    u64(out, keys + 1);
    str(out, "general.architecture");
    u32(out, 8);
    str(out, "llama");
    for (std::uint64_t i = 0; i < keys; ++i) {
      str(out, padded(i, 256, 'k'));
      u32(out, 0);  // one byte
      out << 'x';
    }
    for (std::uint64_t i = 0; i < tensors; ++i) {
      str(out, padded(repeat_first_tensor && i + 1 == tensors ? 0 : i, 63, 'n'));
      u32(out, 1);
      u64(out, 1);
      u32(out, 0);  // F32: 4 bytes, padded to 32
      u64(out, i * 32);
    }
    const auto end = static_cast<std::uint64_t>(out.tellp());
    out.close();
    fs::resize_file(path, (end + 31) / 32 * 32 + tensors * 32);
  };
  auto check = [](const fs::path& path) {
    auto file = common::FileSource::open(path);
    if (!file) return std::expected<void, std::string>(std::unexpect, file.error());
    return common::check_gguf_model(*file);
  };
  const std::string repeated = padded(0, 63, 'n');
  struct Case {
    std::string name;
    std::uint64_t keys, tensors;
    bool repeat;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"65,535 keys of 256 bytes", 65535, 1, false, ""},
      {"262,144 tensor names of 63 bytes, the last one the first's", 0, 262144, true,
       "Invalid model file: tensor '" + repeated + "' appears twice"},
  };
  const fs::path small = dir.path() / "small.gguf";
  write(small, 0, 1, false);
  const fs::path big = dir.path() / "big.gguf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(big, c.keys, c.tensors, c.repeat);
    // After the writing, as above.
    const ChildRun baseline = in_child([&] { return check(small) ? 0 : 1; });
    ASSERT_EQ(baseline.code, 0);
    const ChildRun run = in_child([&] {
      const auto verdict = check(big);
      return (c.error.empty() ? bool(verdict) : !verdict && verdict.error() == c.error) ? 0 : 1;
    });
    EXPECT_EQ(run.code, 0);
    EXPECT_LE(run.peak_kib, baseline.peak_kib + 12 * 1024) << "baseline " << baseline.peak_kib << " KiB";
  }
}

}  // namespace
