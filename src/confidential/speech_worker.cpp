#include "confidential/speech_worker.h"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <optional>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "confidential_security/locked_bytes.h"
#include "confidential_security/worker_restriction.h"

namespace app_lib::confidential::speech_worker {
namespace {

namespace asio = boost::asio;
using confidential_security::LockedBytes;

constexpr std::string_view kReady = "confidential-worker-ready-v1";
constexpr std::string_view kErrorPrefix = "confidential-worker-error-v1:";
constexpr std::size_t kMaxLine = 16'777'216;  // line feed included

// The speech engines join the worker when they land; until then a loaded
// engine answers as an engine with no model does.
struct ParakeetStandIn {};
struct WhisperStandIn {};
using Engine = std::variant<ParakeetStandIn, WhisperStandIn>;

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

std::expected<Engine, std::string> start(const std::vector<std::string>& args) {
  if (args.size() != 3) return std::unexpected(std::string("Invalid speech worker arguments"));
  if (auto restricted = confidential_security::restrict_worker(); !restricted) {
    return std::unexpected(restricted.error());
  }
  if (args[0] == "parakeet") return Engine{ParakeetStandIn{}};
  if (args[0] == "localWhisper") return Engine{WhisperStandIn{}};
  return std::unexpected(std::string("Unsupported speech worker"));
}

std::expected<std::string, std::string> transcribe(const Engine& engine, const Request&) {
  if (std::holds_alternative<ParakeetStandIn>(engine)) {
    return std::unexpected(std::string("No Parakeet model loaded. Please load a model first."));
  }
  return std::unexpected(std::string("No model loaded. Please load a model first."));
}

std::optional<Request> parse_request(std::string_view line) {
  auto doc = common::parse_strict(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto audio = doc->find("audio");
  if (audio == doc->end() || !audio->is_array()) return std::nullopt;
  Request request;
  request.audio.reserve(audio->size());
  for (const auto& sample : *audio) {
    auto value = common::get_f32(sample);
    if (!value) return std::nullopt;
    request.audio.push_back(*value);
  }
  if (auto language = doc->find("language"); language != doc->end() && !language->is_null()) {
    auto text = common::get_string(*language);
    if (!text) return std::nullopt;
    request.language = std::move(*text);
  }
  return request;
}

// Standard output is written with plain blocking writes: the worker answers
// one request at a time and has nothing else to do meanwhile.
bool write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> respond(Response response) {
  nlohmann::ordered_json out;
  std::string line;
  try {
    out["text"] = response.text;
    out["confidence"] = response.confidence ? common::f32_json(*response.confidence) : nullptr;
    out["is_partial"] = response.is_partial;
    out["error"] = response.error ? nlohmann::ordered_json(*response.error) : nullptr;
    line.reserve(128);
    line = common::dump_compact(out);
  } catch (...) {
    return std::unexpected(std::string("Invalid speech output"));
  }
  line.push_back('\n');
  if (!write_all(line)) return std::unexpected(std::string("Cannot write speech output"));
  return {};
}

// Reads standard input one line at a time, asynchronously where the
// descriptor can be polled (a pipe) and by blocking reads otherwise.
class LineReader {
 public:
  explicit LineReader(asio::any_io_executor ex) : stream_(ex) {
    boost::system::error_code ec;
    stream_.assign(::dup(STDIN_FILENO), ec);
    async_ = !ec;
  }

  // Empty optional: end of input. Error: a read failure.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() {
    std::string line;
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        line.append(pending_, 0, lf + 1);
        pending_.erase(0, lf + 1);
        co_return std::optional<std::string>(std::move(line));
      }
      if (line.size() + pending_.size() > kMaxLine) {
        line.append(pending_);
        pending_.clear();
        co_return std::optional<std::string>(std::move(line));
      }
      line.append(pending_);
      pending_.clear();
      char chunk[8192];
      std::size_t n = 0;
      if (async_) {
        boost::system::error_code ec;
        n = co_await stream_.async_read_some(asio::buffer(chunk),
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) n = 0;
        else if (ec) co_return std::unexpected(std::string("Cannot read speech input"));
      } else {
        ssize_t r;
        do r = ::read(STDIN_FILENO, chunk, sizeof chunk); while (r < 0 && errno == EINTR);
        if (r < 0) co_return std::unexpected(std::string("Cannot read speech input"));
        n = static_cast<std::size_t>(r);
      }
      if (n == 0) {
        if (line.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::move(line));  // no line feed: refused by the caller
      }
      pending_.append(chunk, n);
      confidential_security::wipe(chunk, n);
    }
  }

 private:
  asio::posix::stream_descriptor stream_;
  bool async_ = false;
  std::string pending_;
};

asio::awaitable<std::expected<void, std::string>> serve(Engine engine) {
  LineReader reader(co_await asio::this_coro::executor);
  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return std::unexpected(next.error());
    if (!next->has_value()) co_return std::expected<void, std::string>{};
    std::string line = std::move(**next);
    if (line.size() > kMaxLine || line.back() != '\n') {
      co_return std::unexpected(std::string("Invalid speech input size"));
    }
    auto locked = LockedBytes::create(line);
    confidential_security::wipe(line.data(), line.size());
    line = std::string();
    if (!locked) co_return std::unexpected(locked.error());

    Response response;
    if (auto request = parse_request(locked->view())) {
      if (auto text = transcribe(engine, *request)) {
        response.text = std::move(*text);
      } else {
        response.error = text.error();
      }
    } else {
      response.error = "Invalid speech input";
    }
    if (auto sent = respond(std::move(response)); !sent) co_return std::unexpected(sent.error());
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run(std::vector<std::string> args) {
  auto engine = start(args);
  if (!engine) {
    std::string line = std::string(kErrorPrefix) + engine.error() + "\n";
    (void)write_all(line);
    co_return std::unexpected(engine.error());
  }
  if (!write_all(std::string(kReady) + "\n")) co_return std::unexpected(std::string("Cannot open worker output"));
  co_return co_await serve(std::move(*engine));
}

}  // namespace app_lib::confidential::speech_worker
