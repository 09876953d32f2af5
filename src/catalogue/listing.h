#pragma once
// The one listing pattern of the public providers: no key gives the
// fallback list; a fresh cache entry answers; otherwise one GET, and any
// problem with it gives the fallback list. Only a broken cache lock fails.
// The key goes into the request headers and nowhere else: the warnings
// carry the client's and the reader's texts with the key masked out.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/config.h"
#include "catalogue/models_cache.h"
#include "common/codecs.h"
#include "common/http_client.h"
#include "common/log.h"

namespace app_lib::catalogue {

// The text with every occurrence of `secret` replaced by a placeholder.
std::string masked(std::string text, std::string_view secret);

// Steps shared by all three providers, up to the body: nullopt when the
// listing falls back (the warning has been written).
boost::asio::awaitable<std::optional<std::string>> fetch_list_body(const CatalogueConfig& config,
                                                                  std::string_view word, std::string_view target,
                                                                  std::string url, common::http::Headers headers,
                                                                  std::string_view key);

template <class Model>
struct ProviderListing {
  std::string_view word;    // "OpenAI"
  std::string_view target;  // log target
  std::string url;          // the model list URL
  std::function<common::http::Headers(std::string_view key)> headers;
  // Reads the answer and keeps the chat models, in order.
  std::function<std::expected<std::vector<Model>, std::string>(std::string_view body)> read;
  std::function<std::vector<Model>()> fallback;
};

template <class Model>
boost::asio::awaitable<std::expected<std::vector<Model>, std::string>> list_models(
    const CatalogueConfig& config, ModelsCache<Model>& cache, ProviderListing<Model> provider,
    std::optional<std::string> api_key) {
  namespace log = common::log;
  std::string key;
  if (api_key) {
    key = std::string(common::trim_unicode(*api_key));
    api_key.reset();
  }
  if (key.empty()) {
    log::info(provider.target, "No {} API key provided, returning fallback models", provider.word);
    co_return provider.fallback();
  }
  auto cached = cache.fresh(config.now(), config.cache_freshness);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) {
    log::info(provider.target, "Returning cached {} models ({} models)", provider.word, (*cached)->size());
    co_return std::move(**cached);
  }
  log::info(provider.target, "Fetching {} models from API...", provider.word);
  auto body = co_await fetch_list_body(config, provider.word, provider.target, provider.url, provider.headers(key), key);
  if (!body) co_return provider.fallback();
  auto models = provider.read(*body);
  if (!models) {
    log::warn(provider.target, "Failed to parse {} response: {}. Using fallback.", provider.word,
              masked(std::move(models.error()), key));
    co_return provider.fallback();
  }
  if (models->empty()) {
    log::warn(provider.target, "No chat models returned from {} API. Using fallback.", provider.word);
    co_return provider.fallback();
  }
  log::info(provider.target, "Fetched {} {} models from API", models->size(), provider.word);
  auto stored = cache.store(*models, config.now());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*models);
}

}  // namespace app_lib::catalogue
