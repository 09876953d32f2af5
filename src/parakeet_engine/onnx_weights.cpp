#include "parakeet_engine/onnx_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>
#include <optional>
#include <vector>

namespace app_lib::parakeet_engine {

namespace {

// The messages on the way to a tensor, and which of their fields lead on.
enum class Message { model, training, graph, node, function, attribute, sparse, tensor };

std::optional<Message> child(Message parent, std::uint64_t field) {
  switch (parent) {
    case Message::model:
      if (field == 7) return Message::graph;
      if (field == 20) return Message::training;
      if (field == 25) return Message::function;
      break;
    case Message::training:
      if (field == 1 || field == 2) return Message::graph;
      break;
    case Message::graph:
      if (field == 1) return Message::node;
      if (field == 5) return Message::tensor;
      if (field == 15) return Message::sparse;
      break;
    case Message::node:
      if (field == 5) return Message::attribute;
      break;
    case Message::function:
      if (field == 7) return Message::node;
      if (field == 11) return Message::attribute;
      break;
    case Message::attribute:
      if (field == 5 || field == 10) return Message::tensor;
      if (field == 6 || field == 11) return Message::graph;
      if (field == 22 || field == 23) return Message::sparse;
      break;
    case Message::sparse:
      if (field == 1 || field == 2) return Message::tensor;
      break;
    case Message::tensor: break;
  }
  return std::nullopt;
}

// TensorProto: external_data (13) and data_location (14), EXTERNAL = 1.
constexpr std::uint64_t kExternalData = 13;
constexpr std::uint64_t kDataLocation = 14;
// Subgraphs nest; a file must not decide how deep this recursion goes.
constexpr int kMaxDepth = 64;
constexpr std::size_t kWindow = 64 * 1024;

class Walker {
 public:
  Walker(std::uint64_t size, const ReadAt& read) : size_(size), read_(read) {}

  std::expected<void, std::string> message(Message kind, std::uint64_t pos, std::uint64_t end, int depth) {
    if (depth > kMaxDepth) return fail(pos, "messages nested too deep");
    while (pos < end) {
      const std::uint64_t at = pos;
      auto key = varint(pos, end);
      if (!key) return std::unexpected(key.error());
      const std::uint64_t field = *key >> 3;
      if (field == 0) return fail(at, "a field numbered 0");
      switch (*key & 7) {
        case 0: {
          auto value = varint(pos, end);
          if (!value) return std::unexpected(value.error());
          if (kind == Message::tensor && field == kDataLocation && *value == 1) {
            return fail(at, "a tensor whose data lies in another file");
          }
          break;
        }
        case 1:
          if (end - pos < 8) return fail(at, "a field past the end of its message");
          pos += 8;
          break;
        case 5:
          if (end - pos < 4) return fail(at, "a field past the end of its message");
          pos += 4;
          break;
        case 2: {
          auto length = varint(pos, end);
          if (!length) return std::unexpected(length.error());
          if (*length > end - pos) return fail(at, "a field past the end of its message");
          if (kind == Message::tensor && field == kExternalData) {
            return fail(at, "a tensor whose data lies in another file");
          }
          if (auto next = child(kind, field)) {
            if (auto ok = message(*next, pos, pos + *length, depth + 1); !ok) return ok;
          }
          pos += *length;
          break;
        }
        default: return fail(at, std::format("wire type {}", *key & 7));
      }
    }
    return {};
  }

 private:
  std::unexpected<std::string> fail(std::uint64_t offset, std::string_view what) const {
    return std::unexpected(std::format("not a self-contained ONNX model: {} at byte {}", what, offset));
  }

  std::expected<std::uint64_t, std::string> varint(std::uint64_t& pos, std::uint64_t end) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= end) return fail(pos, "a number past the end of its message");
      auto byte = at(pos);
      if (!byte) return std::unexpected(byte.error());
      ++pos;
      value |= static_cast<std::uint64_t>(*byte & 0x7F) << shift;
      if ((*byte & 0x80) == 0) return value;
    }
    return fail(pos, "a number longer than ten bytes");
  }

  std::expected<unsigned char, std::string> at(std::uint64_t pos) {
    if (pos < start_ || pos >= start_ + window_.size()) {
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - pos)));
      start_ = pos;
      if (!read_(pos, window_)) {
        window_.clear();
        return std::unexpected(std::format("the file cannot be read at byte {}", pos));
      }
    }
    return window_[static_cast<std::size_t>(pos - start_)];
  }

  std::uint64_t size_;
  const ReadAt& read_;
  std::vector<unsigned char> window_;
  std::uint64_t start_ = 0;
};

}  // namespace

std::expected<void, std::string> check_embedded_weights(std::uint64_t size, const ReadAt& read) {
  Walker walker(size, read);
  return walker.message(Message::model, 0, size, 0);
}

std::expected<void, std::string> check_embedded_weights(std::span<const unsigned char> bytes) {
  const ReadAt read = [bytes](std::uint64_t offset, std::span<unsigned char> out) {
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
  return check_embedded_weights(bytes.size(), read);
}

std::expected<void, std::string> check_embedded_weights(const std::filesystem::path& file) {
  // Non-blocking: a FIFO in the model's place must not hold the load.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::format("the file cannot be opened: {}", std::strerror(errno)));
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const ReadAt read = [fd](std::uint64_t offset, std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto checked = check_embedded_weights(static_cast<std::uint64_t>(info.st_size), read);
  ::close(fd);
  return checked;
}

}  // namespace app_lib::parakeet_engine
