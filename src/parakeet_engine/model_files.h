#pragma once
// A Parakeet model's files as a load reads them: each read once through one
// descriptor and checked, the checked bytes being what ONNX Runtime gets.
// Discovery runs the same checks, so a file that would not load is listed
// as corrupted. Errors are ParakeetError::Kind::damaged_file, whose text
// tells a person which file is damaged and what to do.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "parakeet_engine/model.h"

namespace app_lib::parakeet_engine {

struct FileBytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
};

// The whole of an ONNX file, checked with check_onnx_model.
std::expected<FileBytes, ParakeetError> read_checked_onnx(const std::filesystem::path& file);
// "vocab.txt", parsed.
std::expected<Vocabulary, ParakeetError> read_vocabulary(const std::filesystem::path& file);
// One artifact of a model directory by its name: ".onnx" files and
// "vocab.txt" are checked as a load checks them; any other file passes.
std::expected<void, ParakeetError> check_model_file(const std::filesystem::path& file);

ParakeetError damaged_file(const std::filesystem::path& file, std::string_view why);

// Tests: runs between a model file's check and the session built from it.
void set_after_check_hook(std::function<void(const std::filesystem::path&)> hook);
void run_after_check_hook(const std::filesystem::path& file);

}  // namespace app_lib::parakeet_engine
