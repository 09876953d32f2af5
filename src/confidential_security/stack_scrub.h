#pragma once
// Zeroes what deeper calls left on the calling thread's stack. The wiping
// allocator covers heap blocks only: a formatter's inline buffer, a
// serialiser's scratch array or a parser's fixed array that held transcript
// text stays in the stack's pages after the call returns, until later calls
// happen to overwrite it. Code that has just handed such text through
// library calls clears the region below its own frame before it goes on.
#include <cstddef>

namespace confidential_security {

// How far below the caller the stack is cleared: deeper than any of the
// text work's call chains reach (formatting, JSON, parsing, redaction).
inline constexpr std::size_t kStackScrubBytes = 256 * 1024;

// Clears `bytes` of stack below the caller's frame (never more than the
// thread's stack holds there, less a margin for the call itself).
void scrub_stack(std::size_t bytes = kStackScrubBytes) noexcept;

// Clears the stack below the frame it lives in when it goes out of scope:
// the cover of one block of text work, whichever way the block is left.
class StackScrub {
 public:
  StackScrub() = default;
  StackScrub(const StackScrub&) = delete;
  StackScrub& operator=(const StackScrub&) = delete;
  ~StackScrub() { scrub_stack(); }
};

}  // namespace confidential_security
