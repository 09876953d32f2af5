#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <format>
#include <limits>
#include <memory>
#include <utility>

namespace app_lib::common::http {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// RFC 9110 token characters: method and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool curl_ready() {
  // Once per process, before any handle; thread-safe with libcurl 8.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// What the callbacks learn during one transfer.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool headers_final = false;  // the final header block has ended
  bool cancelled = false;
  std::optional<std::string> rejected;  // why on_headers / on_body stopped it
  bool too_large = false;
  // Stall limit: when the last body byte (or the start) was seen.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  curl_off_t last_dlnow = 0;
  bool stalled = false;
};

// Runs a caller's callback; nothing thrown may unwind through libcurl.
template <class F>
auto guarded(Transfer& t, F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& error) {
    t.rejected = std::string("callback failed: ") + error.what();
  } catch (...) {
    t.rejected = "callback failed";
  }
  return std::nullopt;
}

bool is_cancelled(Transfer& t) {
  if (!t.request->cancelled) return false;
  auto answer = guarded(t, [&t] { return t.request->cancelled(); });
  if (!answer) return true;  // stop; t.rejected says why
  if (*answer) t.cancelled = true;
  return *answer;
}

bool redirect_followed(const Transfer& t) {
  const int status = t.response.status;
  return t.request->follow_redirects && status >= 300 && status < 400 && status != 304 &&
         find_header(t.response.headers, "Location").has_value();
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new block (after 1xx or a redirect): only the last one counts.
    t.response.headers.clear();
    t.headers_final = false;
    t.response.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      const char* first = line.data() + space + 1;
      auto [end, ec] = std::from_chars(first, first + 3, code);
      if (ec == std::errc{} && end == first + 3) t.response.status = code;
    }
    return length;
  }
  // Trailers after the body are not part of the answer's headers.
  if (t.headers_final) return length;
  if (trim(line).empty()) {
    if (t.response.status >= 200 && !redirect_followed(t)) {
      t.headers_final = true;
      if (t.request->on_headers) {
        auto verdict = guarded(t, [&t] { return t.request->on_headers(t.response.status, t.response.headers); });
        if (!verdict) return 0;
        if (!*verdict) {
          t.rejected = std::move(verdict->error());
          return 0;
        }
      }
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // Obsolete line folding: part of the previous value.
    auto& value = t.response.headers.back().value;
    value += ' ';
    value += trim(line);
    return length;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.last_data = std::chrono::steady_clock::now();
  // Cancellation wins over data that is already here.
  if (is_cancelled(t)) return CURL_WRITEFUNC_ERROR;
  const std::string_view piece(data, length);
  if (t.request->on_body) {
    auto taken = guarded(t, [&t, piece] { return t.request->on_body(piece); });
    if (!taken) return CURL_WRITEFUNC_ERROR;
    if (!*taken) {
      t.rejected = "stopped by the body consumer";
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  if (length > t.request->max_body_bytes - std::min(t.response.body.size(), t.request->max_body_bytes)) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.response.body.append(piece);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (is_cancelled(t)) return 1;
  const auto limit = t.request->stall_limit;
  if (limit.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != t.last_dlnow) {
    t.last_dlnow = dlnow;
    t.last_data = now;
  } else if (now - t.last_data > limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

std::expected<void, Error> check(const Request& request) {
  auto invalid = [](std::string message) { return std::unexpected(Error{ErrorKind::invalid_request, std::move(message)}); };
  if (!is_token(request.method)) return invalid(std::format("invalid HTTP method: {:?}", request.method));
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) return invalid(std::format("invalid header name: {:?}", header.name));
    if (!is_header_value(header.value)) return invalid(std::format("invalid value for header {}", header.name));
  }
  if (request.timeout.count() < 0 || request.connect_timeout.count() < 0 || request.stall_limit.count() < 0) {
    return invalid("negative time limit");
  }
  if (request.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
    return invalid("invalid URL: blanks or control characters");
  }
  return {};
}

Cause cause_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Cause::connect;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM: return Cause::receive;
    default: return Cause::other;
  }
}

// libcurl caps its time limits at INT_MAX milliseconds (about 24 days).
constexpr long kLongestLimitMs = std::numeric_limits<int>::max();

long clamp_ms(std::chrono::milliseconds value) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(value.count(), 0, kLongestLimitMs));
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::expected<Response, Error> perform(const Request& request) {
  if (auto valid = check(request); !valid) return std::unexpected(std::move(valid.error()));
  if (!curl_ready()) return std::unexpected(Error{ErrorKind::transport, "libcurl could not be initialised"});
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::transport, "libcurl could not create a request"});
  CURL* h = easy.get();

  Transfer t;
  t.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Header list: the caller's, then removal of libcurl's own defaults that
  // the caller did not ask for.
  curl_slist* raw_list = nullptr;
  auto add = [&raw_list](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) return false;
    raw_list = next;
    return true;
  };
  bool added = true;
  for (const auto& header : request.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    added = added && add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // A request with a body (even an empty one) would get libcurl's form type.
  const bool sends_body =
      request.method != "HEAD" && (request.body || request.method == "POST" || request.method == "PUT");
  if (sends_body && !find_header(request.headers, "Content-Type")) added = added && add("Content-Type:");
  if (!find_header(request.headers, "Expect")) added = added && add("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  if (!added) return std::unexpected(Error{ErrorKind::transport, "out of memory building the request headers"});

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // The method libcurl picks by itself; any other is named explicitly.
  std::string_view natural = "GET";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    natural = "HEAD";
  } else if (sends_body) {
    natural = "POST";
    // A request without a body still says Content-Length: 0.
    static constexpr char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  }
  if (request.method != natural) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(request.timeout));
  // libcurl's connect limit cannot be switched off (0 means its own 300 s).
  auto connect = request.connect_timeout.count() > 0 ? request.connect_timeout : request.timeout;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   connect.count() > 0 ? clamp_ms(connect) : kLongestLimitMs);

  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only_redirects ? "https" : "http,https");
  }
  if (request.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A proxy's CONNECT answer is not the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);

  if (char* effective = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.response.url = effective;
  }
  if (rc == CURLE_OK) return std::move(t.response);

  if (t.cancelled) return std::unexpected(Error{ErrorKind::cancelled, "request cancelled"});
  if (t.rejected) return std::unexpected(Error{ErrorKind::rejected, std::move(*t.rejected)});
  Error error;
  if (t.stalled) {
    error = {ErrorKind::timeout, std::format("{} {} ms", kStalledMessage, request.stall_limit.count())};
  } else if (t.too_large) {
    error = {ErrorKind::too_large, std::format("response body exceeds {} bytes", request.max_body_bytes)};
  } else {
    error.kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::transport;
    error.message = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    error.cause = cause_of(rc);
  }
  if (t.headers_final) {
    t.response.body_error = std::move(error);
    return std::move(t.response);
  }
  return std::unexpected(std::move(error));
}

}  // namespace app_lib::common::http
