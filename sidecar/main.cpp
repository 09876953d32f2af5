// llama-helper: runs one GGUF language model for one request. Protocol:
// started with "--confidential-once"; writes the readiness line once it has
// restricted itself; reads one JSON request line; writes one JSON response
// line; exits with status 0 at the end of its input. Standard error is the
// application's null device; nothing else is written to standard output.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "confidential_security/worker.h"
#include "confidential_security/worker_restriction.h"
#include "generate.h"
#include "summary/summary_engine/sidecar.h"

namespace {

namespace sidecar = app_lib::summary::summary_engine::sidecar;

bool write_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class ReadOutcome { line, end, too_long, error };

// One line without its line feed, at most the protocol's frame size.
ReadOutcome read_line(std::string& out) {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::error;
    if (n == 0) return ReadOutcome::end;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t feed = chunk.find('\n');
    out.append(chunk.substr(0, feed));
    if (out.size() > confidential_security::kMaxRequestFrame) return ReadOutcome::too_long;
    if (feed != std::string_view::npos) return ReadOutcome::line;
  }
}

void drain_input() {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != sidecar::kOnceArgument) return 2;
  std::signal(SIGPIPE, SIG_IGN);

  llama_helper::prepare_backends();
  if (auto restricted = confidential_security::restrict_worker(); !restricted) {
    write_line(std::string(confidential_security::kErrorPrefix) + restricted.error());
    return 1;
  }
  if (!write_line(confidential_security::kReadyLine)) return 1;

  std::string line;
  const ReadOutcome outcome = read_line(line);
  if (outcome == ReadOutcome::end && line.empty()) return 0;
  std::string answer;
  if (outcome == ReadOutcome::too_long) {
    answer = sidecar::write_error_response("Request exceeds the protected request limit");
  } else if (outcome == ReadOutcome::error) {
    answer = sidecar::write_error_response("Could not read the request");
  } else if (auto request = sidecar::read_request(line); !request) {
    answer = sidecar::write_error_response("Invalid generation request");
  } else {
    line.clear();
    auto text = llama_helper::generate(*request);
    answer = text ? sidecar::write_text_response(*text) : sidecar::write_error_response(text.error());
  }
  if (!write_line(answer)) return 1;
  drain_input();
  return 0;
}
