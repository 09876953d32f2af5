/*
 * Reads model files into memory or walks them in place, and turns each failure into one
 * damaged_file error that names the file. read_whole bounds the size before anything is allocated;
 * read_checked_onnx and read_vocabulary put their check or parse on top of it, and
 * check_model_file picks the check by file name. The hook is process-wide state behind its own
 * mutex.
 */
#include "parakeet_engine/model_files.h"

#include <cstdint>
#include <format>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "common/model_header.h"
#include "parakeet_engine/onnx_weights.h"

namespace app_lib::parakeet_engine {

namespace {

namespace fs = std::filesystem;

// Larger than any ONNX file protobuf can parse.
constexpr std::uint64_t kMaxOnnxBytes = std::uint64_t{2} << 30;
// Far larger than any vocabulary of kMaxVocabularyId tokens needs.
constexpr std::uint64_t kMaxVocabularyBytes = 64u << 20;

// The size is compared with limit before the buffer is allocated, so an oversized file costs no
// memory. The buffer starts uninitialised, which works because the read must fill all of it or the
// call fails.
std::expected<FileBytes, std::string> read_whole(const fs::path& file, std::uint64_t limit) {
  auto source = common::FileSource::open(file);
  if (!source) return std::unexpected(std::format("it cannot be opened ({})", source.error()));
  if (source->size() > limit) return std::unexpected(std::string("it is larger than any such file"));
  const auto size = static_cast<std::size_t>(source->size());
  FileBytes out{std::make_unique_for_overwrite<unsigned char[]>(size), size};
  if (!source->read(0, out.data.get(), out.size)) return std::unexpected(std::string("it cannot be read to its end"));
  return out;
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_after_check;

}  // namespace

ParakeetError damaged_file(const fs::path& file, std::string_view why) {
  return ParakeetError{ParakeetError::Kind::damaged_file,
                       std::format("The model file {} is damaged or incomplete: {}. Delete the model and download it "
                                   "again.",
                                   file.filename().string(), why)};
}

std::expected<FileBytes, ParakeetError> read_checked_onnx(const fs::path& file) {
  auto bytes = read_whole(file, kMaxOnnxBytes);
  if (!bytes) return std::unexpected(damaged_file(file, bytes.error()));
  if (auto checked = check_onnx_model(std::span<const unsigned char>(bytes->data.get(), bytes->size)); !checked) {
    return std::unexpected(damaged_file(file, checked.error()));
  }
  // The error types differ (a string inside, a ParakeetError in the result), so the value is moved
  // out rather than the whole expected returned.
  return std::move(*bytes);
}

std::expected<Vocabulary, ParakeetError> read_vocabulary(const fs::path& file) {
  auto bytes = read_whole(file, kMaxVocabularyBytes);
  if (!bytes) return std::unexpected(damaged_file(file, bytes.error()));
  auto vocab = parse_vocabulary(std::string_view(reinterpret_cast<const char*>(bytes->data.get()), bytes->size));
  // Only the detail is passed on: damaged_file supplies the kind and the surrounding sentence
  // itself.
  if (!vocab) return std::unexpected(damaged_file(file, vocab.error().detail));
  return vocab;
}

std::expected<void, ParakeetError> check_model_file(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.ends_with(".onnx")) {
    // Walked through the descriptor rather than read whole: the weights
    // are skipped unread.
    if (auto checked = check_onnx_model(file); !checked) return std::unexpected(damaged_file(file, checked.error()));
    return {};
  }
  if (name == "vocab.txt") {
    // The parsed vocabulary is thrown away here; only whether it parses matters.
    auto vocab = read_vocabulary(file);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
  }
  return {};
}

void set_after_check_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_check = std::move(hook);
}

void run_after_check_hook(const fs::path& file) {
  // The hook is copied under the lock and called after its release, so it may itself call
  // set_after_check_hook without deadlocking.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_after_check;
  }
  if (hook) hook(file);
}

}  // namespace app_lib::parakeet_engine
