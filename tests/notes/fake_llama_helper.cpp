// A stand-in for llama-helper with scripted behaviour. The scenario file is
// named by FAKE_LLAMA_HELPER_SCENARIO; each line is "key value":
//   record DIR          write "pid" at start and "request" (bytes read) to DIR
//   handshake MODE      ready | ready_crlf | garbage | error:REASON | exit | never
//   handshake_delay MS  wait before the handshake line
//   answer MODE         line:JSON | crlf:JSON | echo | never | oversized | invalid_utf8 | exit
//   after MODE          exit0 | ignore_eof | exit:N
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// A pipe may take only part of the data, so the loop goes on with the rest. Any failure other than
// an interrupted call ends the process at once with status 3.
void write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string escape_json(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a closed pipe would kill the process by signal; now write fails and
  // write_all exits with 3.
  std::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> scenario;
  if (const char* path = std::getenv("FAKE_LLAMA_HELPER_SCENARIO")) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Only the first space splits the line, so a JSON value keeps its own spaces. Lines without
      // a space are skipped, and a later repeat of a key wins.
      const auto space = line.find(' ');
      if (space != std::string::npos) scenario[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  const std::string record = scenario["record"];
  if (!record.empty()) {
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // any handshake byte is sent.
    std::ofstream(record + "/pid") << ::getpid();
    std::ofstream(record + "/args") << (argc == 2 ? argv[1] : "wrong arguments");
  }
  if (!scenario["handshake_delay"].empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(scenario["handshake_delay"])));
  }

  // A mode that matches no branch prints nothing and goes on to the request.
  const std::string handshake = scenario.contains("handshake") ? scenario["handshake"] : "ready";
  if (handshake == "ready") {
    write_all("confidential-worker-ready-v1\n");
  } else if (handshake == "ready_crlf") {
    write_all("confidential-worker-ready-v1\r\n");
  } else if (handshake == "garbage") {
    write_all("hello\n");
  } else if (handshake.starts_with("error:")) {
    write_all("confidential-worker-error-v1:" + handshake.substr(6) + "\n");
    return 1;
  } else if (handshake == "exit") {
    return 1;
  } else if (handshake == "never") {
    sleep_forever();
  }

  std::string request;
  char c;
  while (true) {
    // Reading single bytes stops exactly at the newline and leaves later input for the drain at
    // the end.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    request.push_back(c);
  }
  // Recorded before answering, so the request is on disk even when the answer never comes.
  if (!record.empty()) std::ofstream(record + "/request", std::ios::binary) << request;

  const std::string answer = scenario.contains("answer") ? scenario["answer"] : "echo";
  if (answer.starts_with("line:")) {
    write_all(answer.substr(5) + "\n");
  } else if (answer.starts_with("crlf:")) {
    write_all(answer.substr(5) + "\r\n");
  } else if (answer == "echo") {
    write_all("{\"type\":\"response\",\"text\":\"" + escape_json(request) + "\"}\n");
  } else if (answer == "never") {
    sleep_forever();
  } else if (answer == "oversized") {
    // The text alone is 17 MiB, all on one line.
    std::string big = "{\"type\":\"response\",\"text\":\"" + std::string(17u << 20, 'a') + "\"}\n";
    write_all(big);
  } else if (answer == "invalid_utf8") {
    write_all("{\"type\":\"response\",\"text\":\"\xff\xfe\"}\n");
  } else if (answer == "exit") {
    return 0;
  }

  const std::string after = scenario.contains("after") ? scenario["after"] : "exit0";
  // Normally the process stays until its input is closed; this mode outlives even that and has to
  // be killed.
  if (after == "ignore_eof") sleep_forever();
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  if (after.starts_with("exit:")) return std::stoi(after.substr(5));
  return 0;
}
