#pragma once
// Bounded fetches from outside services that are not the attested host:
// Intel's certification service, NVIDIA's attestation service, compose files
// of the public source repository, the feedback form. Ordinary https against
// the system's roots, one deadline per request, and a byte limit the caller
// names for every body, so an outside service cannot make us hold more.
//
//   auto client = remote::http();
//   auto response = co_await remote::get(*client, url);
//   auto chain = remote::header(response->headers, {"SGX-PCK-CRL-Issuer-Chain"});
//   auto body = remote::body_within(std::move(*response), 1 << 20);
//
// Every error text names the URL, so a failed verification can tell the user
// which outside service failed.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"

namespace app_lib::summary::nearai::remote {

struct Options {
  // From connecting until the last body byte; there is no separate
  // connect or read limit.
  std::chrono::milliseconds deadline{60'000};
  // No limit passed to body_within or text_within may be larger: bodies
  // are collected up to here while the response is fetched.
  std::size_t body_ceiling = 1u << 20;
  // At most ten in a row, and only ever to https.
  bool follow_redirects = true;
  // A status outside 200 to 299 fails get and post before the body is
  // read; when clear, every status comes back with its body to be read.
  bool refuse_other_statuses = true;
  common::http::ClientOptions client{};
};

class Client {
 public:
  const Options& options() const noexcept { return options_; }
  const common::http::Client& transport() const noexcept { return transport_; }

 private:
  friend std::expected<Client, std::string> http(Options options);
  explicit Client(Options options) : options_(std::move(options)), transport_(options_.client) {}
  Options options_;
  common::http::Client transport_;
};

// A response whose status was 200 to 299 (or any status, for a client that
// does not refuse other statuses). Its body is only reachable
// through body_within / text_within, which take the response over.
struct Response {
  int status = 0;
  common::http::Headers headers;
  std::string url;  // the URL that answered, after redirects

 private:
  friend boost::asio::awaitable<std::expected<Response, std::string>> send(const Client&, common::http::Request);
  friend std::expected<std::string, std::string> body_within(Response, std::size_t);
  std::string body_;
  std::optional<common::http::Error> body_error_;
};

// "HTTP client setup failed: {}"
std::expected<Client, std::string> http(Options options = {});

// One GET to an https URL. "Could not reach {url}: {why}" when no response
// came; "{url} returned HTTP {status}" for a status outside 200 to 299.
boost::asio::awaitable<std::expected<Response, std::string>> get(const Client& client, std::string url);

// As get, for a POST whose body and headers the caller gives.
boost::asio::awaitable<std::expected<Response, std::string>> post(const Client& client, std::string url,
                                                                  std::string body, common::http::Headers headers);

// The whole body, at most `limit` bytes: "{label} returned more data than
// expected" or "Could not read {label}: {why}", the label being the
// response's own URL.
std::expected<std::string, std::string> body_within(Response response, std::size_t limit);
// As body_within, then strictly UTF-8: "{label} did not return text".
std::expected<std::string, std::string> text_within(Response response, std::size_t limit);

// The percent-decoded value of the first of `names` the headers hold:
// "Intel PCS response is missing {}" when none is there, "Invalid {} header"
// for a value outside visible ASCII and tab or not UTF-8 once decoded. Both
// name the first of `names`, whichever was found.
std::expected<std::string, std::string> header(const common::http::Headers& headers,
                                               std::initializer_list<std::string_view> names);

}  // namespace app_lib::summary::nearai::remote
