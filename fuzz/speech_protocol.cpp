// The speech worker's line codec: the request reader the worker runs on
// every input line, and the response reader the application runs on the
// worker's answers.
#include <bit>
#include <cmath>

#include "audio/transcription/protocol.h"
#include "fuzz_support.h"

namespace protocol = app_lib::audio::transcription::protocol;

namespace {

// Compares bit patterns, not values: 0.0 and -0.0 differ here although == calls them equal, so a
// codec that lost the sign of a zero would be caught.
bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Two absent values match, and an absent one never matches a present one. After the presence test,
// looking at `a` alone is enough before both are dereferenced.
bool same_float(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

}  // namespace

// The same line goes to both decoders, and a line that either refuses is a normal outcome that
// only skips that branch. The round trip starts from the decoded value, not from the input bytes,
// so a line may be spelled differently from what the encoder writes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text(data, size);
  if (auto request = protocol::decode_request(line)) {
    for (float sample : request->audio) fuzz::require(std::isfinite(sample), "a decoded sample is not finite");
    const std::string written = protocol::encode_request(request->audio, request->language);
    auto again = protocol::decode_request(written);
    if (!again) fuzz::fail("an encoded request does not decode");
    fuzz::require(same_samples(again->audio, request->audio), "samples change over a round trip");
    fuzz::require(again->language == request->language, "the language changes over a round trip");
  }
  if (auto response = protocol::decode_response(line)) {
    const std::string written = protocol::encode_response(*response);
    auto again = protocol::decode_response(written);
    if (!again) fuzz::fail("an encoded response does not decode");
    fuzz::require(again->text == response->text && again->error == response->error &&
                      again->is_partial == response->is_partial && same_float(again->confidence, response->confidence),
                  "a response changes over a round trip");
  }
  // Runs on each input, whether or not a decoder took it: the output of one pass has to be a fixed
  // point of the next.
  const std::string lossy = protocol::utf8_lossy(line);
  fuzz::require(protocol::utf8_lossy(lossy) == lossy, "utf8_lossy is not idempotent");
  return 0;
}
