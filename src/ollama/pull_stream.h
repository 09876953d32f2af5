#pragma once
// The reader of a pull's progress stream: JSON lines, each handled when
// its line feed arrives. Lines are cut on raw bytes and decoded one whole
// line at a time, so the same stream split anywhere (inside a character
// too) gives the same events. Only the unfinished line is held, and a line
// longer than the limit is dropped whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::ollama {

struct PullEvent {
  enum class Kind { progress, error };
  Kind kind = Kind::progress;
  std::uint8_t progress = 0;  // progress only
  std::string error;          // error only: the server's text
  bool operator==(const PullEvent&) const = default;
};

class PullStream {
 public:
  explicit PullStream(std::size_t max_line_bytes = 1u << 20) : max_line_(max_line_bytes) {}

  // The events of the lines this piece completes, in order. After an error
  // event the stream is finished and later pieces give nothing.
  std::vector<PullEvent> feed(std::string_view piece);
  bool failed() const noexcept { return failed_; }

  // completed / total × 100, cut towards zero and capped at 255; none when
  // either is not a non-negative integer or total is 0.
  static std::optional<std::uint8_t> percent(std::uint64_t completed, std::uint64_t total);

 private:
  void line(std::string_view raw, std::vector<PullEvent>& out);

  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // inside a line past the limit
  std::uint8_t last_ = 0;
  bool failed_ = false;
};

// Lossy UTF-8: each invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace app_lib::ollama
