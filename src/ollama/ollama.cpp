/*
 * Talks to the model server over HTTP to list, pull and delete models. A listing races up to three
 * attempts against an overall time limit; if the attempts fail and the address is local, the
 * `ollama` program is run on a worker thread instead. A pull feeds the response to PullStream
 * piece by piece, forwards progress through the caller's Emit, and keeps the model's name in a
 * DownloadingModels set so that a second pull of it is refused meanwhile. A delete is a single
 * request. Failures come back as text, built from the timeout, connection, status or body error
 * that caused them.
 */
#include "ollama/ollama.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <format>
#include <utility>
#include <variant>

#include "catalogue/read.h"
#include "common/address_text.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/log.h"
#include "ollama/cli.h"
#include "ollama/pull_stream.h"
#include "runtime/blocking.h"

namespace app_lib::ollama::ollama {

namespace asio = boost::asio;
namespace http = common::http;
namespace log = common::log;
namespace read = catalogue::read;
using nlohmann::ordered_json;

std::expected<std::string, std::string> listing_address(const catalogue::CatalogueConfig& config,
                                                        const std::optional<std::string>& endpoint) {
  if (!endpoint) return config.ollama_default;
  // An empty address is passed on: every attempt then fails in the client,
  // and the command line is asked as for a local server.
  if (!endpoint->empty() && !endpoint->starts_with("http://") && !endpoint->starts_with("https://")) {
    return std::unexpected(
        OllamaError{OllamaError::Kind::InvalidEndpoint, "URL must start with http:// or https://"}.message());
  }
  return *endpoint;
}

std::string server_address(const catalogue::CatalogueConfig& config, const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : config.ollama_default;
}

// --- Listing -------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::vector<OllamaModel>, std::string>> get_models_via_http_async(
    const catalogue::CatalogueConfig& config, const std::string& base) {
  // Flattens the error to its message at once, so the retry loop has only the text to tell one
  // kind of failure from another.
  const auto fail = [](OllamaError::Kind kind, std::string text) {
    return std::unexpected(OllamaError{kind, std::move(text)}.message());
  };
  http::Request request = catalogue::make_request(config, "GET", base + "/api/tags", config.ollama_attempt);
  request.max_body_bytes = config.max_list_bytes;
  auto response = co_await http::Client().fetch(std::move(request));
  if (!response) {
    const http::Error& error = response.error();
    if (error.kind == http::ErrorKind::timeout) co_return fail(OllamaError::Kind::NetworkError, "Connection timed out");
    if (error.cause == http::Cause::connect) {
      co_return fail(OllamaError::Kind::NetworkError,
                     std::format("Cannot connect to {}. Please check if the server is running.",
                                 common::address_for_log(base)));
    }
    co_return fail(OllamaError::Kind::NetworkError, error.message);
  }
  if (response->status < 200 || response->status > 299) {
    co_return fail(OllamaError::Kind::ServerError,
                   std::format("HTTP {}: Server returned an error", common::http::status_text(response->status)));
  }
  // Looked at after the status, so an error status is reported as such even when its body could
  // not be read.
  if (response->body_error) co_return fail(OllamaError::Kind::ParseError, response->body_error->message);
  auto models = read_tags(response->body, config.max_list_bytes);
  if (!models) co_return fail(OllamaError::Kind::ParseError, models.error());
  co_return std::move(*models);
}

// Makes at most three attempts, waiting one ollama_backoff after the first and two after the
// second. With a backoff of 500 ms that would be 500 ms and then 1000 ms.
boost::asio::awaitable<std::expected<std::vector<OllamaModel>, std::string>> get_models_via_http_with_retry(
    const catalogue::CatalogueConfig& config, const std::string& base) {
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto result = co_await get_models_via_http_async(config, base);
    // An empty list is a success here and is not retried; get_ollama_models turns it into an
    // error.
    if (result) co_return result;
    last_error = std::move(result.error());
    // A "404" anywhere ends the retries: the server's answer, and also an
    // address the connection texts quote (a port such as 40477), which is
    // then asked once.
    if (last_error.find("Invalid endpoint") != std::string::npos ||
        last_error.find("404") != std::string::npos) {
      co_return std::unexpected(std::move(last_error));
    }
    // No wait follows the last attempt, since nothing would come after it.
    if (attempt < 2) {
      asio::steady_timer timer(co_await asio::this_coro::executor, config.ollama_backoff * (1 << attempt));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // The 2 counts the repeats and leaves out the first attempt; it has to change together with the
  // loop's bound.
  co_return std::unexpected(std::format("Failed after {} retries: {}", 2, last_error));
}

// Blocks its thread until the program ends or cli_timeout passes, so it must not run directly on
// an I/O thread.
std::expected<std::vector<OllamaModel>, OllamaError> get_models_via_cli(const catalogue::CatalogueConfig& config) {
  auto outcome = cli::run("ollama", {"list"}, config.cli_search_path, config.cli_timeout, config.cli_output_limit);
  if (!outcome) {
    return std::unexpected(OllamaError{OllamaError::Kind::NetworkError,
                                       std::format("Ollama CLI not found or not in PATH: {}", outcome.error())});
  }
  // Tested before success, so a program killed at the limit is reported with the time-out text and
  // not with whatever it had written to its error stream. The cast drops fractions: 2500 ms reads
  // as "2 s".
  if (outcome->timed_out) {
    return std::unexpected(OllamaError{
        OllamaError::Kind::ServerError,
        std::format("Ollama CLI error: the program did not finish within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(config.cli_timeout).count())});
  }
  if (!outcome->success) {
    // The program's output is raw bytes, so it is decoded leniently before it goes into a message
    // or the table parser.
    return std::unexpected(OllamaError{OllamaError::Kind::ServerError,
                                       std::format("Ollama CLI error: {}", decode_utf8_lossy(outcome->err))});
  }
  return parse_cli_table(decode_utf8_lossy(outcome->out));
}

boost::asio::awaitable<std::expected<std::vector<OllamaModel>, std::string>> get_ollama_models(
    const catalogue::CatalogueConfig& config, std::optional<std::string> endpoint) {
  using namespace asio::experimental::awaitable_operators;
  auto base = listing_address(config, endpoint);
  if (!base) co_return std::unexpected(std::move(base.error()));

  // One limit over all the attempts and the waits between them, in addition to the time limit of
  // each request.
  asio::steady_timer limit(co_await asio::this_coro::executor, config.ollama_overall);
  // The operator finishes with whichever side completes first and cancels the other. A listing
  // that returns an error has completed too, so it ends the race at index 0 without waiting for
  // the timer.
  auto raced = co_await (get_models_via_http_with_retry(config, *base) || limit.async_wait(asio::use_awaitable));
  // When the limit wins, the function ends here; the command line is not tried, even for a local
  // server.
  if (raced.index() == 1) co_return std::unexpected(OllamaError{OllamaError::Kind::Timeout}.message());
  auto listed = std::move(std::get<0>(raced));
  if (listed) {
    if (listed->empty()) co_return std::unexpected(OllamaError{OllamaError::Kind::NoModelsFound}.message());
    co_return listed;
  }
  // No address and an empty one count as local, like the three local texts.
  const bool local = !endpoint || endpoint->empty() || endpoint->find("localhost") != std::string::npos ||
                     endpoint->find("127.0.0.1") != std::string::npos || endpoint->find("::1") != std::string::npos;
  // The program runs on this machine, so it is no substitute for a server elsewhere, and a remote
  // listing reports its HTTP error alone.
  if (!local) co_return std::unexpected(std::move(listed.error()));
  // The worker reads config through a reference, so config must outlive its run.
  auto via_cli = co_await runtime::spawn_blocking([&config] { return get_models_via_cli(config); });
  // Two layers can fail: the outer result belongs to the worker job, the inner one to the command
  // line. Both messages keep the HTTP error in front, as that was the first thing tried.
  if (!via_cli) co_return std::unexpected(std::format("{}\n\nAlso tried CLI: {}", listed.error(), via_cli.error()));
  if (!*via_cli) {
    co_return std::unexpected(std::format("{}\n\nAlso tried CLI: {}", listed.error(), via_cli->error().message()));
  }
  co_return std::move(**via_cli);
}

// --- Pull and delete --------------------------------------------------------------

bool DownloadingModels::insert(const std::string& name) {
  std::unique_lock lock(mutex_);
  return names_.insert(name).second;
}

// Removing a name that is not in the set does nothing.
void DownloadingModels::remove(const std::string& name) {
  std::unique_lock lock(mutex_);
  names_.erase(name);
}

bool DownloadingModels::contains(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return names_.contains(name);
}

// The set shared by the whole process, built on the first call. Pulls refuse duplicates only among
// those that are given the same set.
DownloadingModels& DOWNLOADING_MODELS() {
  static DownloadingModels set;
  return set;
}

namespace {

// 65536 bytes: the most a pull keeps of an error body, and the limit on the answer to a delete.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// Takes the name out of the set however the pull ends, a cancelled task included.
struct Tracking {
  // Both members are references, so the set and the name must outlive this object. In the pull the
  // name is a by-value parameter of the coroutine, destroyed after its local variables.
  DownloadingModels& set;
  const std::string& name;
  bool done = false;
  void end() {
    // The flag makes the removal happen once. After an early end() another pull of the same model
    // may already have inserted the name again, and a second removal by the destructor would take
    // out that pull's entry.
    if (!done) set.remove(name);
    done = true;
  }
  ~Tracking() { end(); }
};

void send(const Emit& emit, std::string_view event, const ordered_json& payload) {
  // Calling an empty std::function throws, so a pull without a listener skips the event.
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
    // A failure to send an event changes nothing of the pull.
  }
}

ordered_json error_payload(const std::string& name, const std::string& error) {
  ordered_json payload;
  payload["modelName"] = name;
  payload["error"] = error;
  return payload;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> pull_ollama_model(const catalogue::CatalogueConfig& config,
                                                                           DownloadingModels& downloading, Emit emit,
                                                                           std::string model_name,
                                                                           std::optional<std::string> endpoint) {
  const std::string base = server_address(config, endpoint);
  // The name alone is the key, so pulling one model from two servers at the same time counts as a
  // duplicate.
  if (!downloading.insert(model_name)) {
    log::warn(kTarget, "Model {} is already being downloaded, ignoring duplicate request", model_name);
    co_return std::unexpected(std::format("Model {} is already being downloaded", model_name));
  }
  // Created only after the insertion succeeded. Placed earlier, its destructor would remove the
  // running pull's name when a duplicate is refused.
  Tracking tracking{downloading, model_name};
  log::info(kTarget, "Started download tracking for model: {}", model_name);

  ordered_json body;
  body["name"] = model_name;
  body["stream"] = true;
  http::Request request = catalogue::make_request(config, "POST", base + "/api/pull", config.pull_timeout);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = common::dump_compact(body);

  PullStream stream(config.max_pull_line_bytes);
  // These locals are filled by the callbacks below, which hold references to them. They live in
  // the coroutine's frame and so stay valid while the fetch is suspended.
  int status = 0;
  std::string error_body;
  std::optional<std::string> ollama_error;
  // Remembers the status because on_body has to know whether a piece belongs to the event stream
  // or to an error page.
  request.on_headers = [&status](int code, const http::Headers&) -> std::expected<void, std::string> {
    status = code;
    return {};
  };
  request.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      // Keeps only the first 64 KiB: with 65000 bytes stored, a piece of 1000 adds 536. Later
      // pieces are dropped, but returning true lets the transfer run on.
      if (error_body.size() < kErrorBodyBytes) error_body.append(piece.substr(0, kErrorBodyBytes - error_body.size()));
      return true;
    }
    // One piece may complete several events, or none.
    for (const PullEvent& event : stream.feed(piece)) {
      if (event.kind == PullEvent::Kind::progress) {
        // The log shows the progress cut to a whole number, while the event carries the value
        // unchanged.
        log::info(kTarget, "Ollama download progress for {}: {}%", model_name, static_cast<unsigned>(event.progress));
        ordered_json payload;
        payload["modelName"] = model_name;
        payload["progress"] = event.progress;
        send(emit, kProgressEvent, payload);
      } else {
        ollama_error = std::format("Ollama error: {}", event.error);
        // Stops the transfer and skips any events left in this piece; the text is picked up after
        // the fetch.
        return false;
      }
    }
    return true;
  };

  auto response = co_await http::Client().fetch(std::move(request));
  // Checked ahead of the response, so the server's own error text is reported whatever the fetch
  // made of being stopped by the callback.
  if (ollama_error) {
    // The name leaves the set before the event goes out, so a listener that answers the event with
    // a new pull is not refused as a duplicate. The other exits that send an event keep the same
    // order.
    tracking.end();
    send(emit, kErrorEvent, error_payload(model_name, *ollama_error));
    co_return std::unexpected(std::move(*ollama_error));
  }
  // Failures in this branch are told by the return value alone; no error event is sent for them.
  if (!response) {
    tracking.end();
    const http::Error& error = response.error();
    if (error.kind == http::ErrorKind::timeout) {
      co_return std::unexpected(std::format(
          "Download timed out. The model may be large, please try using the Ollama CLI: ollama pull {}", model_name));
    }
    if (error.cause == http::Cause::connect) {
      co_return std::unexpected(
          std::format("Cannot connect to {}. Please check if the Ollama server is running.",
                      common::address_for_log(base)));
    }
    co_return std::unexpected(std::format("Failed to download model: {}", error.message));
  }
  if (response->status < 200 || response->status > 299) {
    // The lossy decoding also copes with a multi-byte character split by the 64 KiB cut.
    const std::string text = response->body_error ? std::string("Unknown error") : decode_utf8_lossy(error_body);
    const std::string status_text = common::http::status_text(response->status);
    tracking.end();
    send(emit, kErrorEvent, error_payload(model_name, std::format("HTTP {}: {}", status_text, text)));
    co_return std::unexpected(std::format("Failed to pull model (HTTP {}): {}", status_text, text));
  }
  // A 2xx status arrives before the stream does, so the body can still break off after progress
  // events have been sent.
  if (response->body_error) {
    std::string text = std::format("Failed to read stream: {}", response->body_error->message);
    tracking.end();
    send(emit, kErrorEvent, error_payload(model_name, text));
    co_return std::unexpected(std::move(text));
  }
  // Reached when a 2xx stream was read to its end without an error event or a read failure; that
  // is what counts as complete.
  tracking.end();
  log::info(kTarget, "Removed {} from downloading set", model_name);
  ordered_json complete;
  complete["modelName"] = model_name;
  send(emit, kCompleteEvent, complete);
  log::info(kTarget, "Ollama model {} downloaded successfully", model_name);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> delete_ollama_model(const catalogue::CatalogueConfig& config,
                                                                             std::string model_name,
                                                                             std::optional<std::string> endpoint) {
  const std::string base = server_address(config, endpoint);
  log::info(kTarget, "Deleting Ollama model: {}", model_name);
  ordered_json body;
  body["name"] = model_name;
  http::Request request = catalogue::make_request(config, "DELETE", base + "/api/delete", config.delete_timeout);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = common::dump_compact(body);
  request.max_body_bytes = kErrorBodyBytes;
  auto response = co_await http::Client().fetch(std::move(request));
  if (!response) {
    const http::Error& error = response.error();
    if (error.kind == http::ErrorKind::timeout) {
      co_return std::unexpected(std::format("Delete request timed out for model: {}", model_name));
    }
    if (error.cause == http::Cause::connect) {
      co_return std::unexpected(
          std::format("Cannot connect to {}. Please check if the Ollama server is running.",
                      common::address_for_log(base)));
    }
    co_return std::unexpected(std::format("Failed to delete model: {}", error.message));
  }
  // The status alone decides: the body of a successful answer is not looked at, nor is a failure
  // to read it.
  if (response->status >= 200 && response->status <= 299) {
    log::info(kTarget, "Successfully deleted Ollama model: {}", model_name);
    co_return std::expected<void, std::string>{};
  }
  // Unlike the pull, the body was collected by the client, within the limit set on the request.
  const std::string text = response->body_error ? std::string("Unknown error") : decode_utf8_lossy(response->body);
  co_return std::unexpected(
      std::format("Failed to delete model (HTTP {}): {}", common::http::status_text(response->status), text));
}

}  // namespace app_lib::ollama::ollama
