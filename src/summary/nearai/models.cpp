/*
 * Downloads the model catalogue and the endpoint directory and joins them into the list of
 * selectable models. Both downloads go through fetch_json, which turns each kind of failure into
 * text with a fixed prefix and hands a complete body to the given reader. tee_hosts narrows the
 * directory to model and host pairs, and list_models runs it beside fetch_catalogue. Nothing is
 * kept between calls.
 */
#include "summary/nearai/models.h"

#include <array>
#include <format>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_status.h"

namespace app_lib::summary::nearai {

namespace {

namespace asio = boost::asio;

// Uses MiB just for whole multiples, so the text stays exact: 16777216 gives "16 MiB", while
// 1572864 gives "1572864 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::format("{} MiB", bytes >> 20);
  return std::format("{} bytes", bytes);
}

// --- Fetching ----------------------------------------------------------------------------------

template <class T, class Reader>
asio::awaitable<std::expected<T, std::string>> fetch_json(const ModelListConfig& config, std::string_view host,
                                                          std::string_view path, Reader read) {
  const common::http::Client client(config.client);
  common::http::Request request;
  request.url = std::format("https://{}{}", host, path);
  request.timeout = config.timeout;
  request.follow_redirects = true;
  request.direct = config.direct;
  request.max_body_bytes = config.body_limit;
  // Copied because the request is moved into fetch, and the failure text still needs the address.
  const std::string url = request.url;

  auto response = co_await client.fetch(std::move(request));
  if (!response) {
    // An oversized document can surface here or as a body error below. Both give the same text,
    // and neither is reported as an unreachable host.
    if (response.error().kind == common::http::ErrorKind::too_large) {
      co_return std::unexpected(std::format("{}the document is larger than {}", kUnexpectedList, size_text(config.body_limit)));
    }
    co_return std::unexpected(std::format("{}{}: {}", kCouldNotReach, url, response.error().message));
  }
  // Checked before the body error, so a 503 whose body broke off is reported by its status. It
  // names response->url, which can differ from the requested address after a redirect.
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(
        std::format("{}{} returned HTTP {}", kListFailed, response->url, common::http::status_text(response->status)));
  }
  if (response->body_error) {
    if (response->body_error->kind == common::http::ErrorKind::too_large) {
      co_return std::unexpected(std::format("{}the document is larger than {}", kUnexpectedList, size_text(config.body_limit)));
    }
    co_return std::unexpected(std::format("{}{}", kUnexpectedList, response->body_error->message));
  }
  auto record = read(std::string_view(response->body));
  if (!record) co_return std::unexpected(std::format("{}{}", kUnexpectedList, record.error()));
  co_return std::move(*record);
}

// Stops the group at the first branch that failed.
struct FirstFailure {
  // The fetches return their failures as values, so an empty exception pointer does not mean
  // success; the expected has to be examined too.
  template <class T>
  asio::cancellation_type_t operator()(std::exception_ptr thrown, const std::expected<T, std::string>& result) const {
    return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<std::expected<Catalogue, std::string>> fetch_catalogue(const ModelListConfig& config) {
  co_return co_await fetch_json<Catalogue>(config, config.catalogue_host, kCataloguePath, read_catalogue);
}

asio::awaitable<std::expected<Endpoints, std::string>> fetch_endpoints(const ModelListConfig& config) {
  co_return co_await fetch_json<Endpoints>(config, config.directory_host, kDirectoryPath, read_endpoints);
}

// Takes the configuration by value so that the spawned coroutine owns what fetch_endpoints refers
// to.
asio::awaitable<std::expected<TeeHosts, std::string>> tee_hosts(ModelListConfig config) {
  auto endpoints = co_await fetch_endpoints(config);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  co_return tee_host_pairs(*endpoints, config.directory_host);
}

asio::awaitable<std::expected<std::vector<NearAiModel>, std::string>> list_models(ModelListConfig config) {
  const auto executor = co_await asio::this_coro::executor;
  // The deferred operations start when the group is awaited. fetch_catalogue holds a reference to
  // config, which stays valid because this frame waits for both branches to finish.
  auto [order, hosts_thrown, hosts, catalogue_thrown, catalogue] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, tee_hosts(config), asio::deferred),
                                                       asio::co_spawn(executor, fetch_catalogue(config), asio::deferred))
          .async_wait(FirstFailure{}, asio::use_awaitable);
  // The branch that finished first decides when it failed; the other was
  // cancelled then and its outcome means nothing.
  for (const std::size_t index : order) {
    // Indexes follow the argument order of make_parallel_group: 0 is the hosts, 1 the catalogue.
    // If the catalogue fails first, order is 1, 0 and its error is returned before the cancelled
    // hosts branch is looked at.
    const std::exception_ptr thrown = index == 0 ? hosts_thrown : catalogue_thrown;
    // Must precede the result checks: after an exception the result is just a default-constructed
    // expected, which would pass for success.
    if (thrown) std::rethrow_exception(thrown);
    if (index == 0 && !hosts) co_return std::unexpected(std::move(hosts.error()));
    if (index == 1 && !catalogue) co_return std::unexpected(std::move(catalogue.error()));
  }
  // Both values are present here, since the loop has left on either failure.
  co_return build_model_list(*hosts, *catalogue);
}

}  // namespace app_lib::summary::nearai
