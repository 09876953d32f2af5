// The lock-restart window file, "lock-restart-window.json".
#include "confidential/lock_restart_window.h"
#include "fuzz_support.h"

namespace vault = app_lib::confidential::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = vault::parse_window_frame(fuzz::text(data, size));
  // Refused input is a normal outcome, but the reader still has to give a reason.
  if (!frame) {
    fuzz::require(!frame.error().empty(), "an empty reader error");
    return 0;
  }
  const std::string written = vault::window_frame_json(*frame);
  // Checked before reading back, so that a writer outgrowing the reader's cap is reported as that
  // and not as a failed parse.
  fuzz::require(written.size() <= vault::kMaxFrameBytes, "a written frame is larger than the reader takes");
  auto again = vault::parse_window_frame(written);
  if (!again) fuzz::fail("a written frame does not read back");
  fuzz::require(*again == *frame, "a frame changes over a round trip");
  return 0;
}
