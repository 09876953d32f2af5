#pragma once
// The test client of the harness executable (`HARNESS --data-dir DIR`):
// requests as JSON lines on its standard input, answers matched by id,
// events kept in arrival order, its log (standard error) in a file.
//
// A thread reads the harness's output as it comes, so a test waits for an
// answer, an event or the next line with `eventually`; a wait that gives up
// fails the test with the end of the harness's log. The limits guard against
// a hang, not a timing check: answers may follow slow work on a busy machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"

namespace fennelstow_test {

struct HarnessOptions {
  // After `--data-dir DIR`, e.g. {"--test-config", file}.
  std::vector<std::string> args{};
  // Before the harness's own command line: a wrapper that ends by exec-ing
  // the rest, e.g. a shell that stops itself first so that the harness's
  // process id is known before it runs.
  std::vector<std::string> command_prefix{};
  // "NAME=value" set over this process's environment, and names removed from it.
  std::vector<std::string> env{};
  std::vector<std::string> unset_env{};
  // How long one wait may last before the harness counts as hung.
  std::chrono::milliseconds limit = std::chrono::minutes(2);
};

// One line of the harness's output, as written and as parsed (null when it is
// no JSON object).
struct HarnessLine {
  std::string text;
  nlohmann::ordered_json json;

  bool is_event() const { return json.is_object() && json.contains("event"); }
  bool is_answer() const { return json.is_object() && json.contains("id") && json["id"].is_number_integer(); }
  int id() const { return is_answer() ? json["id"].get<int>() : -1; }
  bool ok() const { return json.is_object() && json.value("ok", false); }
  // The answer's result, or its error text when it failed.
  nlohmann::ordered_json value() const {
    if (!json.is_object()) return nullptr;
    if (ok()) return json.contains("result") ? json["result"] : nlohmann::ordered_json();
    return json.contains("error") ? json["error"] : nlohmann::ordered_json();
  }
  // The answer without its id, as the harness wrote it: {"ok":...}.
  std::string without_id() const {
    if (!is_answer() || !text.starts_with("{\"id\":")) return text;
    const auto comma = text.find(',');
    return comma == std::string::npos ? std::string("{}") : "{" + text.substr(comma + 1);
  }
  nlohmann::ordered_json json_without_id() const {
    nlohmann::ordered_json out = json;
    if (out.is_object()) out.erase("id");
    return out;
  }
};

class HarnessClient {
 public:
  // An empty `log_file` leaves the harness's standard error on this process's.
  HarnessClient(const std::filesystem::path& harness, const std::filesystem::path& data_dir,
                std::filesystem::path log_file, HarnessOptions options = {})
      : log_file_(std::move(log_file)),
        limit_(options.limit),
        child_(argv(options.command_prefix, harness, data_dir, options.args),
               {.stderr_to = log_file_.empty() ? Stderr::inherit() : Stderr::to_file(log_file_),
                .env = options.env,
                .unset_env = options.unset_env}) {
    // A harness that has ended shows in its exit status: a write into its
    // closed input must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this] { read_output(); });
  }

  // A harness still running is killed (by the child's own end).
  ~HarnessClient() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // --- Requests ------------------------------------------------------------

  // Sends {"id":N,<members>} with the next id (one past the highest sent);
  // the id, or -1 when the harness stopped reading.
  int send(std::string_view members) {
    const int id = last_id_ + 1;
    return send(id, members) ? id : -1;
  }
  // With this id; `members` come after it, e.g. "\"cmd\":\"name\",\"args\":{}".
  bool send(int id, std::string_view members) {
    last_id_ = std::max(last_id_, id);
    std::string line = "{\"id\":" + std::to_string(id);
    if (!members.empty()) line += "," + std::string(members);
    return send_line(line + "}");
  }
  int send_command(const std::string& cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    return send(members(cmd, args));
  }
  // A line sent exactly as given.
  bool send_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    return child_.write(text);
  }

  // Sends and waits for the answer.
  HarnessLine request(std::string_view request_members) { return answer(send(request_members)); }
  HarnessLine request(int id, std::string_view request_members) {
    send(id, request_members);
    return answer(id);
  }
  HarnessLine call(const std::string& cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    return answer(send_command(cmd, args));
  }

  static std::string members(const std::string& cmd, const nlohmann::ordered_json& args) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["cmd"] = cmd;
    line["args"] = args;
    const std::string text = line.dump();
    return text.substr(1, text.size() - 2);
  }

  // --- Output --------------------------------------------------------------

  // The answer to request `id` (answers may come in any order); an empty line
  // and a test failure when none comes.
  HarnessLine answer(int id) {
    std::optional<std::size_t> at;
    (void)wait([&] {
      at = find_locked([id](const HarnessLine& line) { return line.id() == id; }, 0);
      return at.has_value() || ended_;
    });
    if (!at) {
      ADD_FAILURE() << "no answer to request " << id << "\n" << log_tail();
      return {};
    }
    return take(*at);
  }

  // The next line after those taken that is no event (an answer, whatever
  // its id, or another line such as the exit line), waiting at most until
  // `deadline`; nothing at the deadline or at the end of output.
  std::optional<HarnessLine> next(std::chrono::steady_clock::time_point deadline) {
    std::optional<std::size_t> at;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    (void)fennelstow_test::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          at = find_locked([](const HarnessLine& line) { return !line.is_event(); }, taken_);
          return at.has_value() || ended_;
        },
        left);
    if (!at) return std::nullopt;
    return take(*at);
  }
  // The same with the client's own limit; a test failure when none comes.
  HarnessLine next() {
    auto line = next(std::chrono::steady_clock::now() + limit_);
    if (!line) {
      ADD_FAILURE() << "no line from the harness\n" << log_tail();
      return {};
    }
    return std::move(*line);
  }

  // Events count as seen once a wait has passed them, as a reader of the
  // output in order would have: events() and payloads() hold those before the
  // last line a wait returned, in arrival order.
  std::vector<HarnessLine> events() const {
    std::lock_guard lock(mutex_);
    std::vector<HarnessLine> out;
    for (std::size_t i = 0; i < taken_ && i < lines_.size(); ++i) {
      if (lines_[i].is_event()) out.push_back(lines_[i]);
    }
    return out;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& event : events()) {
      if (event.json["event"] == name) out.push_back(event.json.contains("payload") ? event.json["payload"] : nullptr);
    }
    return out;
  }
  // The events seen since the last call of this, as {"event":..,"payload":..}.
  std::vector<nlohmann::ordered_json> take_events() {
    std::vector<nlohmann::ordered_json> out;
    const auto seen = events();
    for (std::size_t i = events_taken_; i < seen.size(); ++i) out.push_back(seen[i].json);
    events_taken_ = seen.size();
    return out;
  }
  // Waits until `count` events named `name` have come and reads up to the
  // last of them; the payloads of those seen (fewer, and a test failure, when
  // they did not come).
  std::vector<nlohmann::ordered_json> wait_for_events(std::string_view name, std::size_t count) {
    std::optional<std::size_t> at;
    (void)wait([&] {
      std::size_t found = 0;
      for (std::size_t i = 0; i < lines_.size() && found < count; ++i) {
        if (lines_[i].is_event() && lines_[i].json["event"] == name && ++found == count) at = i;
      }
      return at.has_value() || ended_;
    });
    if (at) {
      (void)take(*at);
    } else {
      ADD_FAILURE() << "fewer than " << count << " events " << name << "\n" << log_tail();
      std::lock_guard lock(mutex_);
      taken_ = lines_.size();
    }
    return payloads(name);
  }

  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.text);
    return out;
  }

  // The answer to request `id` if it has come, without waiting.
  std::optional<HarnessLine> answered(int id) const {
    std::lock_guard lock(mutex_);
    auto at = find_locked([id](const HarnessLine& line) { return line.id() == id; }, 0);
    if (!at) return std::nullopt;
    return lines_[*at];
  }

  // Waits for the line the harness writes as it ends ({"exit":N}); that
  // line, or none when its output ends without it.
  std::optional<std::string> exit_line() {
    std::optional<std::size_t> at;
    (void)wait([&] {
      at = find_locked([](const HarnessLine& line) { return line.json.is_object() && line.json.contains("exit"); }, 0);
      return at.has_value() || ended_;
    });
    if (!at) return std::nullopt;
    return take(*at).text;
  }

  // Every line so far, in arrival order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.text);
    return out;
  }

  // Waits (with the client's limit) until `done` holds; for a test's own
  // condition on the harness, e.g. over events() or repeated requests.
  bool eventually(const std::function<bool()>& done) const { return fennelstow_test::eventually(done, limit_); }

  // --- The end -------------------------------------------------------------

  void close_stdin() { child_.close_stdin(); }

  // Ends the input and waits for the harness to end; its raw wait status.
  int finish() {
    child_.close_stdin();
    return wait_for_exit();
  }
  // Waits for the harness to end by itself, its input left open.
  int wait_for_exit() {
    if (!wait([&] { return ended_; })) {
      ADD_FAILURE() << "the harness did not end\n" << log_tail();
      ::kill(child_.pid(), SIGKILL);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return child_.wait();
  }
  // Its exit status, or minus the signal that ended it.
  int finish_code() {
    const int status = finish();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // SIGKILL, then the end of its output; its lines are still read.
  void kill() {
    ::kill(child_.pid(), SIGKILL);
    (void)wait([&] { return ended_; });
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  int exit_code() { return child_.exit_code(); }

  // The lines after the last one a wait returned, events included: after
  // finish() or kill(), all the harness wrote after that.
  std::vector<std::string> rest() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = taken_; i < lines_.size(); ++i) out.push_back(lines_[i].text);
    return out;
  }
  std::vector<HarnessLine> rest_lines() const {
    std::lock_guard lock(mutex_);
    return std::vector<HarnessLine>(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(taken_, lines_.size())),
                                    lines_.end());
  }

  // The process started: the harness's own once a prefix has exec'd it.
  pid_t pid() const { return child_.pid(); }

  // --- The log -------------------------------------------------------------

  const std::filesystem::path& log_file() const { return log_file_; }
  std::string log() const {
    std::ifstream in(log_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The messages logged under `target`, in order.
  std::vector<std::string> log_messages(std::string_view target) const {
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + "] ";
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find(marker); at != std::string::npos && line.starts_with("[")) {
        out.push_back(line.substr(at + marker.size()));
      }
    }
    return out;
  }
  // The log's last lines, for a failure's message.
  std::string log_tail(std::size_t count = 60) const {
    std::vector<std::string> all;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) all.push_back(std::move(line));
    std::string out = "--- the harness's last log lines ---\n";
    for (std::size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& prefix, const std::filesystem::path& harness,
                                       const std::filesystem::path& data_dir, const std::vector<std::string>& args) {
    std::vector<std::string> out = prefix;
    out.insert(out.end(), {harness.string(), "--data-dir", data_dir.string()});
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  void read_output() {
    while (!stop_) {
      auto text = child_.read_line(std::chrono::milliseconds(100));
      if (text) {
        auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) parsed = nullptr;
        HarnessLine line{std::move(*text), std::move(parsed)};
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      } else if (child_.output_ended()) {
        break;
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  // Waits with the lock held around each check of `done`.
  bool wait(const std::function<bool()>& done) {
    return fennelstow_test::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return done();
        },
        limit_);
  }

  template <class Match>
  std::optional<std::size_t> find_locked(Match match, std::size_t from) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) return i;
    }
    return std::nullopt;
  }

  std::size_t count_locked(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines_, [&](const HarnessLine& l) { return l.is_event() && l.json["event"] == name; }));
  }

  HarnessLine take(std::size_t at) {
    std::lock_guard lock(mutex_);
    taken_ = std::max(taken_, at + 1);
    return lines_[at];
  }

  std::filesystem::path log_file_;
  std::chrono::milliseconds limit_;
  ChildProcess child_;
  int last_id_ = 0;
  mutable std::mutex mutex_;
  std::vector<HarnessLine> lines_;
  std::size_t taken_ = 0;  // lines before this one were returned by a wait or passed by one
  std::size_t events_taken_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The client with answers as parsed lines, ids included, and events by name.
class JsonHarness : public HarnessClient {
 public:
  using HarnessClient::HarnessClient;

  nlohmann::ordered_json request(const std::string& cmd,
                                 const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    return call(cmd, args).json;
  }
  // The payloads of the events of this name seen so far.
  std::vector<nlohmann::ordered_json> events(std::string_view name) const { return payloads(name); }
  // Waits for `count` of them first.
  std::vector<nlohmann::ordered_json> events(std::string_view name, std::size_t count) {
    return wait_for_events(name, count);
  }
};

}  // namespace fennelstow_test
