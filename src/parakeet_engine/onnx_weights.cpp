/*
 * Walks the protobuf framing of an ONNX model to reach its tensors, stepping over their data. Each
 * check ends in one Walker started at the root message; child decides which nested messages it
 * enters, and a ReadAt supplies the bytes from memory or from a descriptor. Walker::message
 * recurses, pulling numbers through varint and at, which keep one window over the input. The whole
 * flag separates the two checks: without it only framing and external data are judged, with it
 * also the presence of a graph and the length of raw tensor data. The first error ends the walk.
 */
#include "parakeet_engine/onnx_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <format>
#include <optional>
#include <vector>

namespace app_lib::parakeet_engine {

namespace {

// The messages on the way to a tensor, and which of their fields lead on.
enum class Message { model, training, graph, node, function, attribute, sparse, tensor };

// Maps a length-delimited field to the message type inside it, so model field 7 leads to a graph
// and graph field 5 to a tensor. nullopt means the walker skips the field's bytes unexamined, so a
// path to tensors that is not listed here goes unchecked.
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
// Bytes fetched by one refill: the large window when reading continues where the last one ended,
// the small one after a jump.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kJumpWindow = 4096;

// TensorProto: dims (1), data_type (2), raw_data (9). ModelProto: graph (7).
constexpr std::uint64_t kDims = 1;
constexpr std::uint64_t kDataType = 2;
constexpr std::uint64_t kRawData = 9;
constexpr std::uint64_t kGraph = 7;

// Bytes per element of the fixed-size TensorProto data types; 0 for the
// others (strings, sub-byte and 8-bit float types), which are not sized.
std::uint64_t element_bytes(std::uint64_t type) {
  switch (type) {
    case 2: case 3: case 9: return 1;             // uint8, int8, bool
    case 4: case 5: case 10: case 16: return 2;   // uint16, int16, float16, bfloat16
    case 1: case 6: case 12: return 4;            // float, int32, uint32
    case 7: case 11: case 13: case 14: return 8;  // int64, double, uint64, complex64
    case 15: return 16;                           // complex128
    default: return 0;
  }
}

// What one tensor says about its data.
struct TensorShape {
  // Starts at 1 so that a tensor without dimensions, a scalar, counts as one element.
  std::uint64_t elements = 1;
  bool overflow = false;
  std::uint64_t type = 0;
  // Stays empty for a tensor that carries no raw_data field; its length is then not compared with
  // the shape.
  std::optional<std::uint64_t> raw_bytes;
  // Multiplies in one dimension: 2 then 3 gives 6 elements. Dimensions are signed in the format,
  // so -1 arrives as 2^64 - 1 and is caught by the cast. A zero is let through before the division
  // that tests for overflow, and makes the count 0. Once overflow is set it stays set.
  void dim(std::uint64_t value) {
    const auto d = static_cast<std::int64_t>(value);
    if (d < 0 || (d != 0 && elements > UINT64_MAX / static_cast<std::uint64_t>(d))) {
      overflow = true;
      return;
    }
    elements *= static_cast<std::uint64_t>(d);
  }
};

// One walk over one input. The window and its start carry over between nested messages, so an
// instance serves a single pass from the root.
class Walker {
 public:
  Walker(std::uint64_t size, const ReadAt& read, bool whole) : size_(size), read_(read), whole_(whole) {}

  // Checks the fields in [pos, end) and recurses into those that child names. pos is a copy, so a
  // nested call does not move its parent's position. The range must lie within the input, which
  // holds because each length is tested against its enclosing message first.
  std::expected<void, std::string> message(Message kind, std::uint64_t pos, std::uint64_t end, int depth) {
    if (depth > kMaxDepth) return fail(pos, "messages nested too deep");
    const std::uint64_t start = pos;
    TensorShape shape;
    bool graph = false;
    while (pos < end) {
      const std::uint64_t at = pos;
      auto key = varint(pos, end);
      if (!key) return std::unexpected(key.error());
      // The key packs the field number above three bits of wire type: 0x3A is 58, so field 7 (58
      // >> 3) with wire type 2 (58 & 7), which in a model is its graph.
      const std::uint64_t field = *key >> 3;
      if (field == 0) return fail(at, "a field numbered 0");
      switch (*key & 7) {
        case 0: {
          auto value = varint(pos, end);
          if (!value) return std::unexpected(value.error());
          if (kind == Message::tensor && field == kDataLocation && *value == 1) {
            return fail(at, "a tensor whose data lies in another file");
          }
          if (kind == Message::tensor && field == kDims) shape.dim(*value);
          if (kind == Message::tensor && field == kDataType) shape.type = *value;
          break;
        }
        case 1:
          // Compared as remaining bytes, since pos never passes end and the subtraction cannot
          // wrap.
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
          // A declared length can be close to 2^64, so adding it to pos first could wrap round and
          // pass the test.
          if (*length > end - pos) return fail(at, "a field past the end of its message");
          if (kind == Message::tensor && field == kExternalData) {
            return fail(at, "a tensor whose data lies in another file");
          }
          // Only the length is noted; the data itself is never fetched.
          if (kind == Message::tensor && field == kRawData) shape.raw_bytes = *length;
          // Dimensions come either packed like this or as single numbers handled under wire type
          // 0; both forms feed the same shape.
          if (kind == Message::tensor && field == kDims && whole_) {
            // Packed dims: a run of numbers.
            std::uint64_t p = pos;
            while (p < pos + *length) {
              auto d = varint(p, pos + *length);
              if (!d) return std::unexpected(d.error());
              shape.dim(*d);
            }
          }
          if (kind == Message::model && field == kGraph) graph = true;
          if (auto next = child(kind, field)) {
            if (auto ok = message(*next, pos, pos + *length, depth + 1); !ok) return ok;
          }
          // Moves past the field whether or not it was entered. No byte is read here, so a large
          // weight costs only the next refill.
          pos += *length;
          break;
        }
        // Wire types 3, 4, 6 and 7 end up here; the group markers 3 and 4 are refused too.
        default: return fail(at, std::format("wire type {}", *key & 7));
      }
    }
    if (!whole_) return {};
    if (kind == Message::model && depth == 0 && !graph) {
      return std::unexpected(std::string("not an ONNX model: it holds no graph"));
    }
    // Compared only at the end of the tensor, because its fields may come in any order. A float
    // tensor of 2 by 3 needs 6 * 4 = 24 raw bytes; 23 or 25 is an error. The division by each
    // keeps the product from wrapping.
    if (kind == Message::tensor && shape.raw_bytes) {
      const std::uint64_t each = element_bytes(shape.type);
      if (each != 0 && (shape.overflow || shape.elements > UINT64_MAX / each || shape.elements * each != *shape.raw_bytes)) {
        return std::unexpected(std::format(
            "a damaged ONNX model: a weight at byte {} holds {} bytes, fewer or more than its shape calls for", start,
            *shape.raw_bytes));
      }
    }
    return {};
  }

 private:
  std::unexpected<std::string> fail(std::uint64_t offset, std::string_view what) const {
    return std::unexpected(std::format("not a self-contained ONNX model: {} at byte {}", what, offset));
  }

  // Decodes a base-128 number, low seven bits first, and leaves pos after it. The bytes 0xAC 0x02
  // give 0x2C + (2 << 7) = 300. A clear top bit marks the last byte.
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
    // The window starts out empty at offset 0, so the first byte counts as reading on and fetches
    // the large window.
    if (pos < start_ || pos >= start_ + window_.size()) {
      // Reading on reads far ahead; a jump over a tensor's data reads a
      // page, so a walk over a large model reads little more than its
      // framing.
      const std::uint64_t want = pos == start_ + window_.size() ? kWindow : kJumpWindow;
      // Cut to what is left of the input, since a ReadAt fails unless it can fill the whole span.
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - pos)));
      start_ = pos;
      if (!read_(pos, window_)) {
        // Emptied so that a later call cannot return bytes from a failed read.
        window_.clear();
        return std::unexpected(std::format("the file cannot be read at byte {}", pos));
      }
    }
    return window_[static_cast<std::size_t>(pos - start_)];
  }

  std::uint64_t size_;
  // Held by reference: the caller's ReadAt must outlive the walker.
  const ReadAt& read_;
  bool whole_;
  std::vector<unsigned char> window_;
  std::uint64_t start_ = 0;
};

}  // namespace

std::expected<void, std::string> check_embedded_weights(std::uint64_t size, const ReadAt& read) {
  Walker walker(size, read, false);
  return walker.message(Message::model, 0, size, 0);
}

namespace {
// Captures the span, not the bytes, so the buffer must outlive the returned reader.
ReadAt memory_reader(std::span<const unsigned char> bytes) {
  return [bytes](std::uint64_t offset, std::span<unsigned char> out) {
    // The offset is tested first so that the subtraction after it cannot wrap.
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
}

// Reads through one descriptor opened for reading, never blocking on a FIFO.
template <class Check>
std::expected<void, std::string> check_file(const std::filesystem::path& file, Check check) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::format("the file cannot be opened: {}", std::strerror(errno)));
  struct stat info{};
  // Asked of the open descriptor rather than the path, so the size and type belong to the very
  // file that is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const ReadAt read = [fd](std::uint64_t offset, std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      // pread may return less than asked, so the loop goes on from done. A return of 0 means the
      // file ends before the size fstat gave, and counts as failure.
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto checked = check(static_cast<std::uint64_t>(info.st_size), read);
  ::close(fd);
  return checked;
}
}  // namespace

std::expected<void, std::string> check_embedded_weights(std::span<const unsigned char> bytes) {
  return check_embedded_weights(bytes.size(), memory_reader(bytes));
}

std::expected<void, std::string> check_onnx_model(std::uint64_t size, const ReadAt& read) {
  Walker walker(size, read, true);
  return walker.message(Message::model, 0, size, 0);
}

std::expected<void, std::string> check_onnx_model(std::span<const unsigned char> bytes) {
  return check_onnx_model(bytes.size(), memory_reader(bytes));
}

std::expected<void, std::string> check_onnx_model(const std::filesystem::path& file) {
  // The lambda picks the overload: the bare name stands for several functions, and the template
  // could not deduce which one is meant.
  return check_file(file, [](std::uint64_t size, const ReadAt& read) { return check_onnx_model(size, read); });
}

std::expected<void, std::string> check_embedded_weights(const std::filesystem::path& file) {
  return check_file(file, [](std::uint64_t size, const ReadAt& read) { return check_embedded_weights(size, read); });
}

}  // namespace app_lib::parakeet_engine
