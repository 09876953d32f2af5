#include "common/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <format>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace app_lib::common::http {

namespace {

namespace asio = boost::asio;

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

// The one place libcurl is set up for the process; anything that must come
// before libcurl's first use (its allocator, for instance) belongs here.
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
  CURL* easy = nullptr;
  // A redirect this client refused to follow (https to http).
  std::optional<std::string> refused_redirect;
  // A redirect to another origin of a request with credential headers: the
  // transfer stops here and goes on there without them.
  std::optional<std::string> restart_at;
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

// A collected body whose declared length is already past the cap is not
// worth reading.
bool declared_too_large(const Transfer& t) {
  if (t.request->on_body || t.request->method == "HEAD" || t.response.status == 204 || t.response.status == 304) {
    return false;
  }
  const auto declared = find_header(t.response.headers, "Content-Length");
  if (!declared) return false;
  std::uint64_t length = 0;
  const auto text = *declared;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // An overflowing number is larger than any cap.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc{} && end == text.data() + text.size() && length > t.request->max_body_bytes;
}

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// The parts of a URL that make its origin, lower-case where case does not
// matter; nullopt when libcurl cannot read it.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii_lower(std::move(*scheme)), ascii_lower(std::move(*host)), std::move(*port)};
}

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return origin_of(parsed.get());
}

bool carries_credentials(const Request& request) {
  return std::ranges::any_of(request.headers, [](const Header& h) { return is_credential_header(h.name); });
}

// Looks at a redirect libcurl is about to follow: false stops the transfer,
// with t.refused_redirect or t.restart_at saying why.
bool redirect_allowed(Transfer& t) {
  const auto location = find_header(t.response.headers, "Location");
  char* current = nullptr;
  if (!location || curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
    return true;
  }
  std::unique_ptr<CURLU, UrlDeleter> target(curl_url());
  if (!target || curl_url_set(target.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return true;
  const std::string location_text(*location);
  // A relative Location resolves against the address that answered; one
  // libcurl cannot read fails in libcurl with its own text.
  if (curl_url_set(target.get(), CURLUPART_URL, location_text.c_str(), 0) != CURLUE_OK) return true;
  const auto next = origin_of(target.get());
  const auto next_url = url_part(target.get(), CURLUPART_URL);
  if (!next || !next_url) return true;
  const auto here = origin_of(std::string(current));
  if (here && here->scheme == "https" && next->scheme != "https") {
    t.refused_redirect = location_text;
    return false;
  }
  if (carries_credentials(*t.request) && origin_of(t.request->url) != next) {
    t.restart_at = *next_url;
    return false;
  }
  return true;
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
    if (redirect_followed(t) && !redirect_allowed(t)) return 0;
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
      if (declared_too_large(t)) {
        t.too_large = true;
        return 0;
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
  // libcurl would guess a scheme for "host:port/path"; only an address that
  // says http or https is one.
  const std::string_view url = request.url;
  if (!(url.size() >= 7 && ascii_iequal(url.substr(0, 7), "http://")) &&
      !(url.size() >= 8 && ascii_iequal(url.substr(0, 8), "https://"))) {
    return invalid("invalid URL: not an http:// or https:// address");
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

// Everything one transfer owns, in the order it must be released: the easy
// handle leaves the multi handle before either is cleaned up, and the lists
// outlive both.
struct Handles {
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() { release(); }

  void release() noexcept {
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = nullptr;
  }
};

bool append(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

bool starts_with_https(std::string_view url) {
  return url.size() >= 6 && ascii_iequal(url.substr(0, 6), "https:");
}

// Sets every option of one request on its easy handle.
std::expected<void, Error> configure(Handles& handles, const Request& request, const ClientOptions& options,
                                     Transfer& t, char* error_buffer) {
  CURL* h = handles.easy;
  // Header list: the caller's, then removal of libcurl's own defaults that
  // the caller did not ask for.
  curl_slist* raw_list = nullptr;
  bool added = true;
  for (const auto& header : request.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    added = added && append(raw_list, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // A request with a body (even an empty one) would get libcurl's form type.
  const bool sends_body =
      request.method != "HEAD" && (request.body || request.method == "POST" || request.method == "PUT");
  if (sends_body && !find_header(request.headers, "Content-Type")) added = added && append(raw_list, "Content-Type:");
  if (!find_header(request.headers, "Expect")) added = added && append(raw_list, "Expect:");
  handles.header_list.reset(raw_list);
  if (!added) return std::unexpected(Error{ErrorKind::transport, "out of memory building the request headers"});

  curl_slist* raw_resolve = nullptr;
  for (const auto& entry : options.resolve) {
    const bool bracket = entry.address.find(':') != std::string::npos && !entry.address.starts_with('[');
    const std::string address = bracket ? "[" + entry.address + "]" : entry.address;
    added = added && append(raw_resolve, std::format("{}:{}:{}", entry.host, entry.port, address));
  }
  handles.resolve_list.reset(raw_resolve);
  if (!added) return std::unexpected(Error{ErrorKind::transport, "out of memory building the host table"});

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handles.header_list.get());
  if (handles.resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, handles.resolve_list.get());
  // One connection per transfer, closed as soon as it ends.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect.count() > 0 ? clamp_ms(connect) : kLongestLimitMs);

  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    // Once on https, a redirect may not drop to plain text, whatever the
    // request says.
    const bool https_only = request.https_only_redirects || starts_with_https(request.url);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  }
  if (request.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A proxy's CONNECT answer is not the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const auto& ca_file = request.ca_file ? request.ca_file : options.ca_file;
  if (ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  return {};
}

// How often a request's own cancel hook and stall limit are looked at when
// no data arrives to wake the transfer.
constexpr std::chrono::milliseconds kHookInterval{20};

// One socket libcurl asked to be watched. Asio watches a duplicate of it:
// libcurl closes some of its descriptors without saying so first (its
// resolver's wake-up descriptor), and the number may come back for another
// socket at once. A duplicate is ours to register and close, so a stale
// watch never touches a descriptor Asio or libcurl hands out later.
struct Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t socket) : descriptor(executor), fd(socket) {
    identity = identify(socket);
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || !identity) return;
    boost::system::error_code error;
    descriptor.assign(copy, error);
    if (error) {
      ::close(copy);
      return;
    }
    alive = true;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { drop(); }

  // Which open file a descriptor number stands for now.
  static std::optional<std::pair<dev_t, ino_t>> identify(curl_socket_t socket) {
    struct stat status{};
    if (::fstat(socket, &status) != 0) return std::nullopt;
    return std::pair(status.st_dev, status.st_ino);
  }

  // libcurl's number still names the socket this watch was made for.
  bool current() const { return alive && identify(fd) == identity; }

  void drop() noexcept {
    if (!alive) return;
    alive = false;
    // Pending waits finish with operation_aborted.
    boost::system::error_code ignored;
    descriptor.close(ignored);
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  std::optional<std::pair<dev_t, ino_t>> identity;
  int what = 0;  // CURL_POLL_* libcurl last asked for
  bool reading = false;
  bool writing = false;
  bool alive = false;
};

// The multi handle's event loop on Asio: socket waits and one timer, all on
// the fetching coroutine's executor. Handlers keep it alive by shared_ptr
// and do nothing once the transfer has finished.
struct Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(const asio::any_io_executor& executor)
      : executor(executor), curl_timer(executor), hook_timer(executor), done(executor) {
    done.expires_at(asio::steady_timer::time_point::max());
  }

  asio::any_io_executor executor;
  asio::steady_timer curl_timer;  // libcurl's own timeouts
  asio::steady_timer hook_timer;  // the request's cancel hook and stall limit
  asio::steady_timer done;        // cancelled when the transfer ends
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transfer* transfer = nullptr;
  bool finished = false;
  bool curl_done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> failure;  // the loop itself could not go on

  void finish() {
    if (finished) return;
    finished = true;
    curl_timer.cancel();
    hook_timer.cancel();
    done.cancel();
  }

  void fail(std::string why) {
    if (!failure) failure = std::move(why);
    finish();
  }

  void act(curl_socket_t fd, int flags) {
    if (finished) return;
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi, fd, flags, &running);
    if (rc != CURLM_OK) return fail(curl_multi_strerror(rc));
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        curl_done = true;
        result = message->data.result;
        finish();
      }
    }
  }

  void watch(curl_socket_t fd, int what) {
    auto found = watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != watches.end()) {
        found->second->drop();
        watches.erase(found);
      }
      return;
    }
    if (found != watches.end() && !found->second->current()) {
      found->second->drop();
      watches.erase(found);
      found = watches.end();
    }
    if (found == watches.end()) {
      auto created = std::make_shared<Watch>(executor, fd);
      if (!created->alive) return fail("the connection could not be watched");
      found = watches.emplace(fd, std::move(created)).first;
    }
    found->second->what = what;
    arm(found->second);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (!w->alive || finished) return;
    short wanted = 0;
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      wanted |= POLLIN;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), w](boost::system::error_code error) {
                                 w->reading = false;
                                 self->ready(w, CURL_CSELECT_IN, error);
                               });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      wanted |= POLLOUT;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), w](boost::system::error_code error) {
                                 w->writing = false;
                                 self->ready(w, CURL_CSELECT_OUT, error);
                               });
    }
    if (wanted == 0) return;
    // The reactor reports edges: readiness that came before the wait was
    // armed (and was seen by another thread meanwhile) would never wake it.
    pollfd probe{w->fd, wanted, 0};
    if (::poll(&probe, 1, 0) <= 0 || probe.revents == 0) return;
    int flags = 0;
    if (probe.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (probe.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (probe.revents & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
    asio::post(executor, [self = shared_from_this(), w, flags] {
      if (w->alive) self->act(w->fd, flags);
    });
  }

  void ready(const std::shared_ptr<Watch>& w, int flag, boost::system::error_code error) {
    if (!w->alive || finished || error == asio::error::operation_aborted) return;
    act(w->fd, error ? CURL_CSELECT_ERR : flag);
    arm(w);
  }

  void schedule(long timeout_ms) {
    if (finished) return;
    if (timeout_ms < 0) {
      curl_timer.cancel();
      return;
    }
    curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    curl_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void watch_hooks() {
    if (finished) return;
    hook_timer.expires_after(kHookInterval);
    hook_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error || self->finished) return;
      Transfer& t = *self->transfer;
      if (is_cancelled(t)) return self->finish();
      const auto limit = t.request->stall_limit;
      if (limit.count() > 0 && std::chrono::steady_clock::now() - t.last_data > limit) {
        t.stalled = true;
        return self->finish();
      }
      self->watch_hooks();
    });
  }
};

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  static_cast<Engine*>(user)->watch(fd, what);
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  static_cast<Engine*>(user)->schedule(timeout_ms);
  return 0;
}

int on_close_socket(void* user, curl_socket_t fd) {
  static_cast<Engine*>(user)->watch(fd, CURL_POLL_REMOVE);
  return ::close(fd);
}

Error cancelled_error() { return Error{ErrorKind::cancelled, "request cancelled"}; }

// The outcome of a transfer from what its callbacks and libcurl reported.
std::expected<Response, Error> outcome(Transfer& t, const Engine& engine, const char* error_buffer) {
  const Request& request = *t.request;
  if (engine.curl_done && engine.result == CURLE_OK) return std::move(t.response);
  if (t.cancelled) return std::unexpected(cancelled_error());
  if (t.rejected) return std::unexpected(Error{ErrorKind::rejected, std::move(*t.rejected)});
  Error error;
  const CURLcode rc = engine.result;
  if (t.stalled) {
    error = {ErrorKind::timeout, std::format("{} {} ms", kStalledMessage, request.stall_limit.count())};
  } else if (t.too_large) {
    error = {ErrorKind::too_large, std::format("response body exceeds {} bytes", request.max_body_bytes)};
  } else if (engine.failure) {
    error = {ErrorKind::transport, *engine.failure};
  } else if (t.refused_redirect) {
    error = {ErrorKind::transport, std::format("refused a redirect to {}: only https may follow", *t.refused_redirect)};
  } else if (const auto location = find_header(t.response.headers, "Location");
             rc == CURLE_UNSUPPORTED_PROTOCOL && request.follow_redirects && location && t.response.status >= 300 &&
             t.response.status < 400) {
    error = {ErrorKind::transport, std::format("refused a redirect to {}: only https may follow", *location)};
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

// Where a transfer stopped to go on without its credential headers.
struct Restart {
  std::string url;
  int status = 0;
  long redirects = 0;  // followed before it, within the transfer
};

asio::awaitable<std::expected<Response, Error>> run_transfer(const ClientOptions& options, const Request& request,
                                                             std::optional<Restart>& restart) {
  if (auto valid = check(request); !valid) co_return std::unexpected(std::move(valid.error()));
  // A coroutine cancelled before it got here sends nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(cancelled_error());
  if (!curl_ready()) co_return std::unexpected(Error{ErrorKind::transport, "libcurl could not be initialised"});

  const auto executor = co_await asio::this_coro::executor;
  auto engine = std::make_shared<Engine>(executor);
  Transfer t;
  t.request = &request;
  if (request.cancelled && is_cancelled(t)) co_return std::unexpected(cancelled_error());
  char error_buffer[CURL_ERROR_SIZE] = {};

  Handles handles;
  handles.easy = curl_easy_init();
  handles.multi = curl_multi_init();
  if (handles.easy == nullptr || handles.multi == nullptr) {
    co_return std::unexpected(Error{ErrorKind::transport, "libcurl could not create a request"});
  }
  if (auto set = configure(handles, request, options, t, error_buffer); !set) co_return std::unexpected(set.error());
  curl_easy_setopt(handles.easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(handles.easy, CURLOPT_CLOSESOCKETDATA, engine.get());
  curl_multi_setopt(handles.multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(handles.multi, CURLMOPT_SOCKETDATA, engine.get());
  curl_multi_setopt(handles.multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(handles.multi, CURLMOPT_TIMERDATA, engine.get());
  engine->multi = handles.multi;
  engine->easy = handles.easy;
  engine->transfer = &t;
  t.easy = handles.easy;

  // Whatever ends the wait below, the handles go before the engine: closing
  // the connection calls back into it.
  struct Release {
    Handles& handles;
    Engine& engine;
    ~Release() {
      engine.finish();
      handles.release();
      for (auto& [fd, w] : engine.watches) w->drop();
      engine.watches.clear();
    }
  } release{handles, *engine};

  if (const CURLMcode rc = curl_multi_add_handle(handles.multi, handles.easy); rc != CURLM_OK) {
    co_return std::unexpected(Error{ErrorKind::transport, curl_multi_strerror(rc)});
  }
  handles.added = true;
  if (request.cancelled || request.stall_limit.count() > 0) engine->watch_hooks();

  if (!engine->finished) {
    // Ends with operation_aborted either way: when the transfer finishes
    // (done is cancelled) or when the coroutine is.
    (void)co_await engine->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!engine->finished) {
    // The awaiting coroutine was cancelled: drop the transfer where it
    // stands; releasing the handles closes its connection.
    co_return std::unexpected(cancelled_error());
  }
  if (char* effective = nullptr;
      curl_easy_getinfo(handles.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.response.url = effective;
  }
  if (t.restart_at) {
    long followed = 0;
    curl_easy_getinfo(handles.easy, CURLINFO_REDIRECT_COUNT, &followed);
    restart = Restart{std::move(*t.restart_at), t.response.status, followed};
    co_return std::unexpected(Error{ErrorKind::transport, "redirected"});
  }
  co_return outcome(t, *engine, error_buffer);
}

asio::awaitable<std::expected<Response, Error>> run_fetch(ClientOptions options, Request request) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<Restart> restart;
    auto result = co_await run_transfer(options, request, restart);
    if (!restart) co_return result;
    // The same request at the new origin, without the credentials; with
    // none left it never stops here again.
    const long left = request.max_redirects - restart->redirects - 1;
    if (left < 0) {
      co_return std::unexpected(
          Error{ErrorKind::transport, std::format("Maximum ({}) redirects followed", request.max_redirects)});
    }
    std::erase_if(request.headers, [](const Header& h) { return is_credential_header(h.name); });
    const int status = restart->status;
    const bool to_get = request.method != "HEAD" && (status == 303 || ((status == 301 || status == 302) &&
                                                                       request.method == "POST"));
    if (to_get) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const Header& h) {
        return ascii_iequal(h.name, "Content-Type") || ascii_iequal(h.name, "Content-Length");
      });
    }
    // From https, the rest of the way stays on https.
    if (starts_with_https(request.url)) request.https_only_redirects = true;
    request.url = std::move(restart->url);
    request.max_redirects = left;
    if (request.timeout.count() > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (spent >= request.timeout) {
        co_return std::unexpected(Error{ErrorKind::timeout,
                                        std::format("Operation timed out after {} milliseconds", spent.count())});
      }
      request.timeout -= spent;
      if (request.connect_timeout > request.timeout) request.connect_timeout = request.timeout;
    }
  }
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

bool is_credential_header(std::string_view name) {
  const std::string lower = ascii_lower(std::string(name));
  for (const std::string_view word : {"auth", "cookie", "key", "token", "secret", "password", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<std::expected<Response, Error>> Client::fetch(Request request) const {
  return run_fetch(options_, std::move(request));
}

std::expected<Response, Error> Client::perform(const Request& request) const {
  asio::io_context io(1);
  std::optional<std::expected<Response, Error>> out;
  asio::co_spawn(io, run_fetch(options_, request),
                 [&out](std::exception_ptr error, std::expected<Response, Error> result) {
                   if (error) std::rethrow_exception(error);
                   out.emplace(std::move(result));
                 });
  io.run();
  if (!out) return std::unexpected(Error{ErrorKind::transport, "the request did not finish"});
  return std::move(*out);
}

asio::awaitable<std::expected<Response, Error>> fetch(Request request) {
  return run_fetch(ClientOptions{}, std::move(request));
}

std::expected<Response, Error> perform(const Request& request) { return Client().perform(request); }

}  // namespace app_lib::common::http
