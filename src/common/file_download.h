#pragma once
// One resumable download of one file over libcurl, shared by every model
// download. It writes into a partial file only; renaming it into place is
// the caller's step, taken after its own checks, so a failed or cancelled
// download never touches a working model.
//
//   common::download::Request request{.url = url, .partial = dir / "model.onnx.partial"};
//   request.expected_size = 652'000'000;
//   auto done = common::download::fetch(request);
//   if (done) std::filesystem::rename(request.partial, dir / "model.onnx");
//
// Blocking: run it with runtime::spawn_blocking. Callers map the structured
// error to their own texts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app_lib::common::download {

struct Progress {
  std::uint64_t downloaded = 0;            // bytes in the partial file, resumed bytes included
  std::optional<std::uint64_t> total;      // whole-file size when known
  std::uint64_t resumed_from = 0;          // bytes that were already there at the start
};

struct Request {
  std::string url{};
  std::filesystem::path partial{};
  // Continue from the partial file's size with a Range request. A server
  // that answers 200 instead starts the file over; a 206 must carry a
  // Content-Range that starts exactly where the file ends.
  bool resume = true;
  // When known: a Content-Length or Content-Range total that disagrees is
  // refused, and a body that ends short is an error (never "complete").
  std::optional<std::uint64_t> expected_size{};
  // Only a 200 answer is taken; anything else is bad_response ("Expected
  // full 200 response, received ..."). For the plain request that follows
  // a 416.
  bool full_only = false;
  // 2xx answers other than 200 and 206 are taken as the whole file.
  bool any_success = false;
  // A 416 to a Range request must carry "bytes */<expected_size>"; one that
  // does not is bad_response, one that does stays http_status 416.
  bool check_unsatisfied = false;
  // Lower-case hex SHA-256 of the whole file, checked after the last byte.
  std::optional<std::string> sha256{};

  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Whole request, from sending it to the last body byte; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // No body byte for this long ends the transfer as `stalled`.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  bool follow_redirects = true;  // to https targets only
  bool direct = false;           // ignore proxies of the environment
  std::optional<std::string> ca_file{};
  std::string user_agent{};

  // Polled during the transfer; true ends it as `cancelled`, partial kept.
  std::function<bool()> cancelled{};
  // Called as bytes arrive (often); callers throttle to their cadence.
  std::function<void(const Progress&)> on_progress{};
};

enum class ErrorKind {
  http_status,     // a status the request does not take (416 included)
  bad_response,    // wrong status, Content-Range or length for what was asked
  short_body,      // the body ended in order, but short of the expected size
  digest_mismatch, // the complete file's SHA-256 differs (partial removed)
  stalled,
  cancelled,
  transport,       // no answer: connection, TLS, redirect to http, time limit
  stream,          // the answer's body broke off: reset, cut short, time limit
  io,              // the partial file: `step` says which operation failed
};

enum class IoStep {
  none,
  inspect,        // reading the partial file's size before the request
  open_append,    // opening it to continue it (it is never created then)
  open_replace,   // creating it or cutting it to zero length
  write,
  flush,          // saving the buffered bytes at the end of the body
  inspect_after,  // reading its size after the body
  digest,         // reading it back for the SHA-256
};

// What the client saw of a transport or stream failure.
enum class Network { other, connect, receive };

struct Error {
  ErrorKind kind = ErrorKind::transport;
  int status = 0;       // http_status only
  std::string message;  // plain words; for io the system's error text
  IoStep step = IoStep::none;            // io only
  bool timed_out = false;                // transport, stream: the whole-request limit ran out
  Network network = Network::other;      // transport, stream
  // The buffered bytes could not be saved after this failure (cancelled,
  // stalled, stream, bad_response): the system's error text.
  std::optional<std::string> preserve_error{};
};

struct Done {
  std::uint64_t size = 0;  // the complete file's size
  bool resumed = false;    // a 206 continued an earlier partial file
};

std::expected<Done, Error> fetch(const Request& request);

// Lower-case hex SHA-256 of a file's content; error text when unreadable.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace app_lib::common::download
