#pragma once
// Shared helpers of the Parakeet tests: private temporary folders, the
// stand-in model generator, spelled-out audio and sparse catalogue files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parakeet_engine/catalogue.h"
#include "support/temp_dir.h"

namespace app_lib::parakeet_testing {

namespace fs = std::filesystem;

using TempDir = fennelstow_test::TempDir;

// Writes a stand-in model directory (see make_standin.py).
inline void make_standin(const fs::path& dir, const std::string& options = {}) {
  const std::string command = std::format("python3 '{}' '{}' {}", STANDIN_SCRIPT, dir.string(), options);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("stand-in generation failed: " + command);
}

// Cuts the largest weight tensor of the stand-in graph `dir`/`file` short
// and gives the file back its size, or `size` (see make_standin.py).
inline void cut_tensor(const fs::path& dir, const std::string& file, std::optional<std::uint64_t> size = {}) {
  make_standin(dir, std::format("--cut-tensor '{}'{}", file, size ? std::format(" --size {}", *size) : ""));
}

// Moves the data of that tensor to `data` (an absolute path) and makes the
// graph refer to it there, as ONNX external data.
inline void externalize_tensor(const fs::path& dir, const std::string& file, const fs::path& data) {
  make_standin(dir, std::format("--cut-tensor '{}' --external '{}'", file, data.string()));
}

// The stand-in's vocabulary: ids 0..8 are tokens, 9 is blank; a frame has
// 10 token logits and 5 duration logits.
inline constexpr int kHello = 0, kComma = 1, kWorld = 2, kHi = 3, kDot = 4, kA = 5, kB = 6, kC = 7, kProbe = 8,
                     kBlank = 9;
inline constexpr std::size_t kVocab = 10;
inline constexpr std::size_t kWidth = kVocab + 5;

// One frame whose joint output picks `token` and `duration`.
inline std::vector<float> frame(int token, int duration) {
  std::vector<float> f(kWidth, -10.0f);
  f[static_cast<std::size_t>(token)] = 1.0f;
  f[kVocab + static_cast<std::size_t>(duration)] = 1.0f;
  return f;
}

inline std::vector<float> frames(std::initializer_list<std::vector<float>> list) {
  std::vector<float> out;
  for (const auto& f : list) out.insert(out.end(), f.begin(), f.end());
  return out;
}

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file of `size` bytes that takes no disk space.
inline void sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse file failed");
  ::close(fd);
}

inline void sparse_model(const fs::path& dir, const parakeet_engine::ModelSpec& spec) {
  fs::create_directories(dir);
  for (const auto& artifact : spec.artifacts) sparse_file(dir / artifact.name, artifact.size);
}

// A file of exactly `size` bytes that passes the checks a load makes
// without being a working model: for ".onnx" an ONNX model holding an
// empty graph whose doc string (a hole) fills the size, for "vocab.txt" a
// vocabulary of one blank and one long token.
inline void whole_sized_file(const fs::path& path, std::uint64_t size) {
  auto varint = [](std::uint64_t v) {
    std::string out;
    do {
      const unsigned char byte = v & 0x7F;
      v >>= 7;
      out += static_cast<char>(v ? byte | 0x80 : byte);
    } while (v);
    return out;
  };
  if (path.filename() == "vocab.txt") {
    const std::string head = "<blk> 0\n", tail = " 1\n";
    write_file(path, head + std::string(size - head.size() - tail.size(), 'a') + tail);
    return;
  }
  // ir_version 8, graph {name "g"}, doc_string of the rest.
  const std::string fixed = std::string("\x08\x08\x3a\x03\x12\x01g\x32", 8);
  std::uint64_t doc = 0;
  for (std::size_t length = 1; length <= 10; ++length) {
    doc = size - fixed.size() - length;
    if (varint(doc).size() == length) break;
  }
  write_file(path, fixed + varint(doc));
  fs::resize_file(path, size);
}

inline void whole_sized_model(const fs::path& dir, const parakeet_engine::ModelSpec& spec) {
  fs::create_directories(dir);
  for (const auto& artifact : spec.artifacts) whole_sized_file(dir / artifact.name, artifact.size);
}

}  // namespace app_lib::parakeet_testing
