#pragma once
// The speech worker's line format, both directions, with no I/O:
//   request  {"audio":[numbers],"language":string|null}
//   response {"text":string,"confidence":number|null,"is_partial":bool,"error":string|null}
// Written compactly; samples and confidences in the shortest form that reads
// back to the same 32-bit float. The readers are strict: a duplicate key, a
// value of the wrong type or anything but white space after the object is
// refused; unknown keys are skipped. Numbers follow the JSON grammar and are
// read straight to the nearest float (never through double), so a sample
// survives the trip bit for bit; a number beyond the float range is refused
// and one too small for it becomes a signed zero.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::audio::transcription::protocol {

struct Request {
  std::vector<float> audio;
  std::optional<std::string> language;
};

struct Response {
  std::string text;
  std::optional<float> confidence;
  bool is_partial = false;
  std::optional<std::string> error;
};

// Non-finite samples are written as 0 (JSON has no form for them).
std::string encode_request(std::span<const float> audio, const std::optional<std::string>& language);
std::optional<Request> decode_request(std::string_view text);

std::string encode_response(const Response& response);
// "text" and "is_partial" are required; a missing "confidence" or "error"
// reads as null.
std::optional<Response> decode_response(std::string_view text);

// The text with every byte that starts no well-formed UTF-8 character
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// JSON string body (no quotes) with standard escapes, non-ASCII kept as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace app_lib::audio::transcription::protocol
