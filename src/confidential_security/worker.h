#pragma once
// A child process doing one kind of model work, spoken to in single lines of
// UTF-8 over its standard input and output. The child confirms its protection
// settings in its first line; requests travel through locked memory; answers
// are bounded. A started worker that is dropped without finish() is killed
// and reaped. After a failed request the worker refuses further requests: the
// child may still answer the abandoned one, and that answer would be read as
// the reply to the next.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "confidential_security/locked_bytes.h"

namespace confidential_security {

inline constexpr std::string_view kReadyLine = "confidential-worker-ready-v1";
inline constexpr std::string_view kErrorPrefix = "confidential-worker-error-v1:";

// A request frame, line feed not counted; an answer line, line feed counted.
inline constexpr std::size_t kMaxRequestFrame = 16'777'215;
inline constexpr std::size_t kMaxAnswerLine = 16'777'216;

inline constexpr std::chrono::seconds kHandshakeLimit{120};
inline constexpr std::chrono::seconds kSpeechWorkerRequestLimit{300};
inline constexpr std::chrono::seconds kSpeechWorkerFinishLimit{15};
inline constexpr std::chrono::seconds kSidecarRequestLimit{1200};
inline constexpr std::chrono::seconds kSidecarFinishLimit{60};

inline constexpr std::string_view kWorkerStartError = "Could not start isolated model worker";
inline constexpr std::string_view kMissingPipeError = "Missing worker pipe";
inline constexpr std::string_view kMissingOutputError = "Missing worker output";
inline constexpr std::string_view kHandshakeTimeoutError = "Model worker protection startup timed out";
inline constexpr std::string_view kNotConfirmedError = "Model worker did not confirm its protection settings";
inline constexpr std::string_view kReadError = "Could not read model response";
inline constexpr std::string_view kInvalidResponseError = "Invalid or oversized model response";
inline constexpr std::string_view kEncodingError = "Invalid model response encoding";
inline constexpr std::string_view kRequestTooLargeError = "Model input exceeds the protected request limit";
inline constexpr std::string_view kWorkerClosedError = "Worker already closed";
inline constexpr std::string_view kSendError = "Could not send model input";
inline constexpr std::string_view kCompleteError = "Could not complete model input";
inline constexpr std::string_view kRequestTimeoutError = "Model processing timed out";
inline constexpr std::string_view kExitError = "Model worker exited unsuccessfully";
inline constexpr std::string_view kStopError = "Could not stop model worker";
inline constexpr std::string_view kReapError = "Could not reap model worker";
inline constexpr std::string_view kForcedTerminationError = "Model worker required forced termination";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;
// Length of the well-formed sequence (same rules) starting at byte `i`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

// The buffered reader over a worker's standard output (8,192-byte buffer).
class FrameReader;

class Worker {
 public:
  // program must be an absolute path; it is never looked up or run by a shell.
  // memory is the locked-memory layer used for request copies.
  static boost::asio::awaitable<std::expected<Worker, std::string>> spawn(
      std::string program, std::vector<std::string> args,
      std::chrono::milliseconds handshake_limit = kHandshakeLimit,
      const LockedMemoryOps& memory = system_locked_memory_ops());

  // Sends one frame and returns the answer line. The frame is wiped and
  // released at once; its locked copy is released before returning.
  boost::asio::awaitable<std::expected<std::string, std::string>> request(std::string frame,
                                                                         std::chrono::milliseconds limit);

  // Closes the child's input and waits for it to exit, killing it at the
  // limit. The worker holds no child afterwards, whatever the outcome.
  boost::asio::awaitable<std::expected<void, std::string>> finish(std::chrono::milliseconds limit);

  // One line up to its line feed (dropped), at most kMaxAnswerLine bytes read.
  static boost::asio::awaitable<std::expected<std::string, std::string>> read_frame(FrameReader& reader);

  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // -1 once the worker has been finished or moved from.
  pid_t pid() const;

 private:
  struct Impl;
  explicit Worker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace confidential_security
