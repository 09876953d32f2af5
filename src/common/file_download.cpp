/*
 * Fetches one URL into a partial file, continuing an earlier one where it can, then checks size
 * and digest. fetch measures the file, decides whether to ask for a Range and hands callbacks to
 * the HTTP client. The callbacks share one Run: the headers are checked before the file is opened,
 * then body chunks are written and counted. When the client returns, the file is closed first, and
 * then the outcome is sorted: a cancel, a callback's own failure, no answer, a broken body, a
 * failed flush. Size and digest are looked at only after all of these are ruled out.
 */
#include "common/file_download.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <format>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/codecs.h"
#include "common/http_client.h"
#include "common/http_status.h"

namespace app_lib::common::download {

namespace {

namespace fs = std::filesystem;

// 8 MiB, so the many small chunks of a body are gathered into few large writes.
constexpr std::size_t kWriteBuffer = 8u << 20;

Error make_error(ErrorKind kind, std::string message, int status = 0) {
  Error error;
  error.kind = kind;
  error.status = status;
  error.message = std::move(message);
  return error;
}

// Visible ASCII or tab only: header bytes that are anything else are refused
// before they are read as numbers.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// An unsigned 64-bit decimal with at most one leading "+"; the error is a
// short description of the fault.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  // from_chars accepts no plus sign, so one is dropped here: "+12" gives 12, a lone "+" is empty
  // text, and "++12" or "-1" ends as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("empty text");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected("value too large");
  // The end pointer must reach the end of the text; "12x" would otherwise pass as 12.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::unexpected("invalid digit");
  return value;
}

// One parsed Content-Range. When satisfied is false only total carries a value; otherwise start
// and end are both inclusive, so 0-99 means 100 bytes.
struct Range {
  bool satisfied = true;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
};

std::expected<Range, std::string> parse_content_range(std::string_view value) {
  if (!visible_ascii(value)) return std::unexpected(std::format("Invalid Content-Range header encoding: {}", value));
  if (!value.starts_with("bytes ")) return std::unexpected(std::format("Content-Range must use bytes: {}", value));
  const std::string_view rest = value.substr(6);
  if (rest.starts_with("*/")) {
    auto total = parse_u64(rest.substr(2));
    if (!total) return std::unexpected(std::format("Invalid unsatisfied Content-Range total: {}", total.error()));
    return Range{.satisfied = false, .total = *total};
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::format("Malformed Content-Range: {}", rest));
  const std::string_view span = rest.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::unexpected(std::format("Malformed Content-Range range: {}", rest));
  auto start = parse_u64(span.substr(0, dash));
  if (!start) return std::unexpected(std::format("Invalid Content-Range start: {}", start.error()));
  auto end = parse_u64(span.substr(dash + 1));
  if (!end) return std::unexpected(std::format("Invalid Content-Range end: {}", end.error()));
  auto total = parse_u64(rest.substr(slash + 1));
  if (!total) return std::unexpected(std::format("Invalid Content-Range total: {}", total.error()));
  if (*start > *end) return std::unexpected(std::format("Content-Range start exceeds end: {}", rest));
  return Range{.start = *start, .end = *end, .total = *total};
}

// Three outcomes: an error for a header that is there but is no number, an empty optional for a
// missing header, and the length otherwise. Callers test the result first and the optional inside
// it second.
std::expected<std::optional<std::uint64_t>, std::string> declared_length(const http::Headers& headers) {
  auto header = http::find_header(headers, "Content-Length");
  if (!header) return std::nullopt;
  if (!visible_ascii(*header)) return std::unexpected(std::format("Invalid Content-Length header encoding: {}", *header));
  auto value = parse_u64(*header);
  if (!value) return std::unexpected(std::format("Invalid Content-Length header: {}", value.error()));
  return *value;
}

// Closes the stream on early exits and drops the result of fclose. Run::close releases the handle
// and closes it itself, because there a failed close means lost bytes.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

std::string os_text(int code) {
  const std::error_code error(code, std::generic_category());
  return std::format("{} (os error {})", error.message(), code);
}

Error io_error(IoStep step, std::string message) {
  Error error = make_error(ErrorKind::io, std::move(message));
  error.step = step;
  return error;
}

// State of one transfer, shared by the client's callbacks.
struct Run {
  // Borrowed from fetch's caller; fetch sets it before any callback can run.
  const Request* request = nullptr;
  std::uint64_t existing = 0;       // partial bytes before this transfer
  std::optional<std::uint64_t> range_from;  // the Range we asked for
  std::optional<std::uint64_t> total;       // whole-file size once known
  // Grows as soon as fwrite accepts a chunk, so it also counts bytes still waiting in the buffer.
  std::uint64_t on_disk = 0;        // bytes of the partial file now
  bool resumed = false;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::unique_ptr<char[]> buffer;
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool user_cancelled = false;

  // resumed_from is the old size only once a 206 has been accepted; when the server starts the
  // file over it is 0.
  void report() {
    if (!request->on_progress) return;
    request->on_progress(Progress{.downloaded = on_disk, .total = total, .resumed_from = resumed ? existing : 0});
  }

  // Keeps the whole error for fetch and gives the client just its text, so kind, status and step
  // survive the trip through the client. The text is copied out before the error is moved.
  std::expected<void, std::string> fail(Error error) {
    std::string text = error.message;
    failure = std::move(error);
    return std::unexpected(std::move(text));
  }

  // Appending never creates the file: one that vanished since it was
  // measured is an error, not a fresh start under a wrong offset.
  // A fresh file is the user's alone (0600), whatever the process's mask.
  bool open(bool append) {
    std::FILE* raw = nullptr;
    if (append) {
      raw = std::fopen(request->partial.c_str(), "r+b");
    } else if (const int fd = ::open(request->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
               fd >= 0) {
      raw = ::fdopen(fd, "wb");
      if (raw == nullptr) {
        // A failed fdopen does not take over the descriptor, so it is closed here. errno is
        // restored afterwards because on_headers turns it into the error text.
        const int saved = errno;
        ::close(fd);
        errno = saved;
      }
    }
    // "r+b" starts at offset 0; without this seek the new bytes would overwrite the ones being
    // continued.
    if (raw != nullptr && append && std::fseek(raw, 0, SEEK_END) != 0) {
      const int saved = errno;
      std::fclose(raw);
      errno = saved;
      raw = nullptr;
    }
    if (raw == nullptr) return false;
    file.reset(raw);
    buffer = std::make_unique<char[]>(kWriteBuffer);
    std::setvbuf(raw, buffer.get(), _IOFBF, kWriteBuffer);
    return true;
  }

  // When the caller's size and Content-Length are both known they must agree. Either one alone
  // becomes total; with neither, total stays empty and on_body sets no upper bound.
  std::expected<void, std::string> check_full(const http::Headers& headers) {
    auto length = declared_length(headers);
    if (!length) return fail(make_error(ErrorKind::bad_response, length.error()));
    const auto& expected = request->expected_size;
    if (*length && expected && **length != *expected) {
      return fail(make_error(ErrorKind::bad_response,
                             std::format("Full response declared {} bytes, expected {}", **length, *expected)));
    }
    total = expected ? expected : *length;
    return {};
  }

  // Accepts only a range that runs from start to the file's last byte. With 600 bytes present of
  // 1000, the header must say 600-999/1000, and a Content-Length, if sent, must be 400.
  std::expected<void, std::string> check_partial(const http::Headers& headers, std::uint64_t start) {
    auto header = http::find_header(headers, "Content-Range");
    if (!header) return fail(make_error(ErrorKind::bad_response, "Partial response is missing Content-Range"));
    auto range = parse_content_range(*header);
    if (!range) return fail(make_error(ErrorKind::bad_response, range.error()));
    if (!range->satisfied) {
      return fail(make_error(ErrorKind::bad_response, "Partial response has an unsatisfied Content-Range"));
    }
    // Without an expected size the server's own total is used; start and end must still fit it.
    const std::uint64_t size = request->expected_size.value_or(range->total);
    // Zero is tested first, since size - 1 would wrap around to the largest 64-bit value.
    if (size == 0 || range->start != start || range->end != size - 1 || range->total != size) {
      return fail(make_error(ErrorKind::bad_response,
                             std::format("Partial response range {}-{} / {} does not match {}-{} / {}", range->start,
                                         range->end, range->total, start, size == 0 ? 0 : size - 1, size)));
    }
    // Both ends are inclusive, hence the 1: 999 - 600 + 1 = 400.
    const std::uint64_t length = range->end - range->start + 1;
    auto declared = declared_length(headers);
    if (!declared) return fail(make_error(ErrorKind::bad_response, declared.error()));
    if (*declared && **declared != length) {
      return fail(make_error(ErrorKind::bad_response,
                             std::format("Partial response declared {} bytes, expected {}", **declared, length)));
    }
    total = size;
    return {};
  }

  // A 416 must say the file is as long as we believe; otherwise starting
  // over would fetch something else.
  std::expected<void, std::string> check_unsatisfied(const http::Headers& headers) {
    auto header = http::find_header(headers, "Content-Range");
    if (!header) return fail(make_error(ErrorKind::bad_response, "416 response is missing Content-Range"));
    auto range = parse_content_range(*header);
    if (!range) return fail(make_error(ErrorKind::bad_response, range.error()));
    if (range->satisfied) return fail(make_error(ErrorKind::bad_response, "416 response has a satisfied Content-Range"));
    if (request->expected_size && range->total != *request->expected_size) {
      return fail(make_error(ErrorKind::bad_response, std::format("416 response reports {} total bytes, expected {}",
                                                                  range->total, *request->expected_size)));
    }
    // Even a matching 416 ends the transfer as an error, but as http_status, which the caller can
    // tell from bad_response. With no expected size, whatever total the server names is accepted.
    return fail(make_error(ErrorKind::http_status, std::format("server answered {}", http::status_text(416)), 416));
  }

  // Decides from status and headers whether the body is taken, and whether it replaces or
  // continues the file. The file is opened last, so a refused answer leaves an existing partial
  // file as it was.
  std::expected<void, std::string> on_headers(int status, const http::Headers& headers) {
    bool append = false;
    const bool other_success = request->any_success && status >= 200 && status < 300 && status != 206;
    // Comes before the other branches, so full_only overrides any_success and also refuses a 206.
    if (request->full_only && status != 200) {
      return fail(make_error(ErrorKind::bad_response,
                             std::format("Expected full 200 response, received {}", http::status_text(status))));
    }
    if (status == 200 || other_success) {
      if (auto ok = check_full(headers); !ok) return ok;
    } else if (status == 206) {
      // A 206 to a request without a Range counts as starting at 0: it must cover the whole file,
      // and the file is then written afresh.
      const std::uint64_t start = range_from.value_or(0);
      if (auto ok = check_partial(headers, start); !ok) return ok;
      append = start > 0;
    } else if (status == 416 && range_from && request->check_unsatisfied) {
      return check_unsatisfied(headers);
    } else {
      return fail(make_error(ErrorKind::http_status, std::format("server answered {}", http::status_text(status)),
                             status));
    }
    // Last look at the cancel flag before open, which may cut the old content to zero length.
    if (request->cancelled && request->cancelled()) {
      user_cancelled = true;
      return std::unexpected("cancelled");
    }
    if (!open(append)) {
      return fail(io_error(append ? IoStep::open_append : IoStep::open_replace, os_text(errno)));
    }
    resumed = append;
    on_disk = append ? existing : 0;
    // A continued file is reported before its first new byte, so progress begins at the old size.
    if (append) report();
    return {};
  }

  bool on_body(std::string_view chunk) {
    // With total 1000 and 900 counted, a chunk of 100 passes and one of 101 is refused before any
    // of it is written. The min keeps the room at 0 instead of letting the subtraction wrap if the
    // count were ever above total.
    if (total && chunk.size() > *total - std::min(*total, on_disk)) {
      failure = make_error(ErrorKind::bad_response, std::format("response exceeds its exact {} byte size", *total));
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      failure = io_error(IoStep::write, os_text(errno));
      return false;
    }
    on_disk += chunk.size();
    report();
    return true;
  }

  bool should_stop() {
    if (request->cancelled && request->cancelled()) {
      // Noted here so fetch can tell the user's cancel from a transfer that failed by itself.
      user_cancelled = true;
      return true;
    }
    return false;
  }

  // Buffered bytes always reach the disk, whatever ended the transfer; the
  // system's error text when they could not.
  std::optional<std::string> close() {
    // No file means on_headers never got as far as opening one, so nothing is waiting to be saved.
    if (!file) return std::nullopt;
    const bool flushed = std::fflush(file.get()) == 0;
    // fclose may change errno, so the flush's error is kept before it; when both fail, the flush's
    // is the one returned.
    const int saved = errno;
    // release gives up ownership, so the deleter cannot close the same stream a second time.
    const bool closed = std::fclose(file.release()) == 0;
    const int closing = errno;
    // The stream uses this memory until fclose returns, so it is freed only afterwards.
    buffer.reset();
    if (flushed && closed) return std::nullopt;
    return os_text(flushed ? closing : saved);
  }
};

std::expected<Done, Error> finish_digest(const Request& request, Done done) {
  if (!request.sha256) return done;
  auto digest = sha256_file(request.partial);
  if (!digest) return std::unexpected(io_error(IoStep::digest, digest.error()));
  if (*digest != *request.sha256) {
    std::error_code ignored;
    // A full-length file left here would count as complete on the next resuming call with the same
    // expected size, and fail the digest again without any request. Failure to remove it does not
    // change the error returned.
    fs::remove(request.partial, ignored);
    return std::unexpected(
        make_error(ErrorKind::digest_mismatch, std::format("SHA-256 {} differs from the expected {}", *digest, *request.sha256)));
  }
  return done;
}

}  // namespace

std::expected<Done, Error> fetch(const Request& request) {
  if (request.url.empty()) return std::unexpected(make_error(ErrorKind::transport, "no URL to download"));
  if (request.partial.empty()) return std::unexpected(make_error(ErrorKind::io, "no file to download into"));
  if (request.cancelled && request.cancelled()) return std::unexpected(make_error(ErrorKind::cancelled, "download cancelled"));

  Run run;
  run.request = &request;
  std::error_code error;
  const auto status = fs::status(request.partial, error);
  const bool exists = !error && fs::exists(status);
  // A missing partial file is the normal first run and passes. Another error, such as a folder
  // that may not be searched, ends here before a request is sent.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error(IoStep::inspect, os_text(error.value())));
  }
  if (exists) {
    run.existing = fs::file_size(request.partial, error);
    if (error) return std::unexpected(io_error(IoStep::inspect, os_text(error.value())));
  }

  // A partial file that already holds the whole size needs no request.
  if (request.resume && exists && request.expected_size && run.existing == *request.expected_size) {
    // No body will arrive to trigger a report, so one is sent here to bring the caller's display
    // to its end.
    if (request.on_progress) {
      request.on_progress(Progress{.downloaded = run.existing, .total = run.existing, .resumed_from = run.existing});
    }
    return finish_digest(request, Done{.size = run.existing, .resumed = false});
  }
  // With 600 bytes of 1000 the request asks for "bytes=600-". A file of 1200 bytes cannot be a
  // beginning of those 1000, so no Range is sent and an accepted answer replaces it. When the size
  // is unknown, a non-empty file is continued.
  if (request.resume && run.existing > 0 && (!request.expected_size || run.existing < *request.expected_size)) {
    run.range_from = run.existing;
  }

  http::Request get;
  get.url = request.url;
  if (run.range_from) get.headers.push_back({"Range", std::format("bytes={}-", *run.range_from)});
  get.timeout = request.timeout;
  get.connect_timeout = request.connect_timeout;
  get.stall_limit = request.stall_limit;
  get.follow_redirects = request.follow_redirects;
  get.https_only_redirects = true;
  get.direct = request.direct;
  get.ca_file = request.ca_file;
  get.user_agent = request.user_agent;
  // The three callbacks hold run by reference, so it has to outlive the perform call below.
  get.cancelled = [&run] { return run.should_stop(); };
  get.on_headers = [&run](int code, const http::Headers& headers) { return run.on_headers(code, headers); };
  get.on_body = [&run](std::string_view chunk) { return run.on_body(chunk); };

  // The blocking form: the body goes to disk from the callbacks, so the
  // whole download runs off the async threads. The cancel flag is still
  // looked at every few tens of milliseconds, and ends the transfer with
  // its connection.
  auto response = http::perform(get);
  // Closed before the outcome is judged: the size and digest checks read the file by its path and
  // would miss buffered bytes, and an interrupted download keeps what arrived for a later resume.
  const auto unsaved = run.close();
  // A failure that came after bytes were buffered says so when they could
  // not be saved.
  auto after = [&unsaved](Error error) {
    error.preserve_error = unsaved;
    return std::unexpected(std::move(error));
  };

  // A stall and the whole-request limit share the timeout kind, so only the start of the message
  // separates them.
  auto stalled = [](const http::Error& error) {
    return error.kind == http::ErrorKind::timeout && error.message.starts_with(http::kStalledMessage);
  };
  auto network = [](const http::Error& error) {
    switch (error.cause) {
      case http::Cause::connect: return Network::connect;
      case http::Cause::receive: return Network::receive;
      case http::Cause::other: break;
    }
    return Network::other;
  };
  // What the callbacks recorded is looked at before the client's result, so a cancel or a refused
  // header keeps its own kind whatever the client made of the stop.
  if (run.user_cancelled) return after(make_error(ErrorKind::cancelled, "download cancelled"));
  if (run.failure) return after(std::move(*run.failure));
  if (!response) {
    if (stalled(response.error())) return after(make_error(ErrorKind::stalled, response.error().message));
    Error error = make_error(ErrorKind::transport, response.error().message);
    error.timed_out = response.error().kind == http::ErrorKind::timeout;
    error.network = network(response.error());
    return after(std::move(error));
  }
  // Here an answer did arrive but its body broke off, so the kind is stream and not transport.
  if (response->body_error) {
    const http::Error& cut = *response->body_error;
    if (stalled(cut)) return after(make_error(ErrorKind::stalled, cut.message));
    Error error = make_error(ErrorKind::stream, cut.message);
    error.timed_out = cut.kind == http::ErrorKind::timeout;
    error.network = network(cut);
    return after(std::move(error));
  }
  // Reached only when the transfer itself went well, so the bytes that could not be saved are the
  // error itself and not a note on another one.
  if (unsaved) return std::unexpected(io_error(IoStep::flush, *unsaved));

  std::uint64_t size = fs::file_size(request.partial, error);
  if (error) return std::unexpected(io_error(IoStep::inspect_after, os_text(error.value())));
  // The caller's size goes before the one learned from the headers. With 1000 wanted and 900
  // stored the result is short_body, and the file stays for a later resume. When neither size is
  // known, any length passes.
  const auto wanted = request.expected_size ? request.expected_size : run.total;
  if (wanted && size != *wanted) {
    return std::unexpected(
        make_error(ErrorKind::short_body, std::format("stored {} bytes, expected exactly {} bytes", size, *wanted)));
  }
  return finish_digest(request, Done{.size = size, .resumed = run.resumed});
}

// Hashes the file in pieces of 1 MiB, so memory use does not grow with its size.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    const std::error_code error(errno, std::generic_category());
    return std::unexpected(std::format("cannot read {}: {}", path.string(), error.message()));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("SHA-256 is unavailable");
  }
  auto chunk = std::make_unique<unsigned char[]>(1u << 20);
  for (;;) {
    const std::size_t got = std::fread(chunk.get(), 1, 1u << 20, file.get());
    if (got > 0 && EVP_DigestUpdate(context.get(), chunk.get(), got) != 1) return std::unexpected("SHA-256 failed");
    // A short read means the end of the file or an error, and ferror tells which. A file of
    // exactly 1 MiB takes a second read that returns 0 bytes and ends the loop.
    if (got < (1u << 20)) {
      if (std::ferror(file.get())) return std::unexpected(std::format("cannot read {}", path.string()));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::unexpected("SHA-256 failed");
  // The array has room for the longest digest OpenSSL supports; SHA-256 fills 32 bytes, and only
  // that length is encoded.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace app_lib::common::download
