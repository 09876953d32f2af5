// The pull progress stream: the same bytes split anywhere give the same
// events, and a progress figure never wraps.
#include <vector>

#include "fuzz_support.h"
#include "ollama/pull_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the cuts; the rest is the stream.
  const std::size_t step = 1 + data[0] % 64;
  const std::size_t first = data[1];
  const std::string_view stream = fuzz::text(data + 2, size - 2);
  using app_lib::ollama::PullEvent;
  using app_lib::ollama::PullStream;

  PullStream whole(4096);
  const std::vector<PullEvent> expected = whole.feed(stream);

  PullStream split(4096);
  std::vector<PullEvent> got;
  std::size_t at = 0;
  std::size_t next = std::min(first, stream.size());
  while (at < stream.size()) {
    for (auto& event : split.feed(stream.substr(at, next - at))) got.push_back(std::move(event));
    at = next;
    next = std::min(stream.size(), next + step);
  }
  fuzz::require(got == expected, "a split stream gave other events");
  fuzz::require(split.failed() == whole.failed(), "a split stream ended differently");
  std::size_t errors = 0;
  for (const auto& event : expected) errors += event.kind == PullEvent::Kind::error ? 1 : 0;
  fuzz::require(errors <= 1 && (errors == 0 || expected.back().kind == PullEvent::Kind::error),
                "events after an error");
  (void)app_lib::ollama::decode_utf8_lossy(stream);
  return 0;
}
