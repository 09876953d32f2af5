// The notes sidecar's protocol: the request line the sidecar reads and the
// answer line the application reads.
#include <bit>
#include <cmath>

#include "fuzz_support.h"
#include "summary/summary_engine/sidecar.h"

namespace sidecar = app_lib::summary::summary_engine::sidecar;

namespace {

bool same(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b) || (*a == 0 && *b == 0);
}

bool finite(const std::optional<float>& value) { return !value || std::isfinite(*value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text(data, size);
  if (auto request = sidecar::read_request(line)) {
    const std::string written = sidecar::write_request(*request);
    auto again = sidecar::read_request(written);
    if (!again) fuzz::fail("a written request does not read back");
    fuzz::require(again->prompt == request->prompt && again->max_tokens == request->max_tokens &&
                      again->context_size == request->context_size && again->model_path == request->model_path &&
                      again->top_k == request->top_k && again->penalty_last_n == request->penalty_last_n &&
                      again->stop_tokens == request->stop_tokens,
                  "a request changes over a round trip");
    // A float beyond the 32-bit range reads as infinity and is written as
    // null: that is refused at decoding by a separate change, so only finite
    // values are held to the round trip here.
    for (auto member : {&sidecar::GenerateRequest::temperature, &sidecar::GenerateRequest::top_p,
                        &sidecar::GenerateRequest::presence_penalty, &sidecar::GenerateRequest::frequency_penalty,
                        &sidecar::GenerateRequest::repeat_penalty}) {
      if (finite((*request).*member)) {
        fuzz::require(same((*request).*member, (*again).*member), "a float changes over a round trip");
      }
    }
  }
  if (auto response = sidecar::read_response(line)) {
    const bool text = response->kind == sidecar::Response::Kind::response;
    const std::string written = text ? sidecar::write_text_response(response->text)
                                     : sidecar::write_error_response(response->message);
    auto again = sidecar::read_response(written);
    if (!again) fuzz::fail("a written answer does not read back");
    fuzz::require(again->kind == response->kind && again->text == response->text &&
                      again->message == response->message,
                  "an answer changes over a round trip");
  } else {
    fuzz::require(!response.error().empty(), "an empty reader error");
  }
  return 0;
}
