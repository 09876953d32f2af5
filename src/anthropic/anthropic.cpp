/*
 * Describes Anthropic's model endpoint to the shared catalogue lister: address, headers, body
 * reader and fallback list. The listing itself is left to catalogue::list_models, which gets the
 * caller's cache and key.
 */
#include "anthropic/anthropic.h"

#include "catalogue/listing.h"
#include "catalogue/read.h"

namespace app_lib::anthropic::anthropic {

namespace read = catalogue::read;

// One cache for the process, built on the first call; initialisation of a local static is
// thread-safe.
catalogue::ModelsCache<AnthropicModel>& MODELS_CACHE() {
  static catalogue::ModelsCache<AnthropicModel> cache;
  return cache;
}

boost::asio::awaitable<std::expected<std::vector<AnthropicModel>, std::string>> get_anthropic_models(
    const catalogue::CatalogueConfig& config, catalogue::ModelsCache<AnthropicModel>& cache,
    std::optional<std::string> api_key) {
  // Copied out so that the reader lambda holds a number and no reference to `config`.
  const std::size_t limit = config.max_list_bytes;
  catalogue::ProviderListing<AnthropicModel> provider{
      .word = "Anthropic",
      .target = kTarget,
      .url = config.anthropic_base + "/v1/models",
      .headers =
          [](std::string_view key) {
            return common::http::Headers{{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
          },
      .read = [limit](std::string_view body) { return read_models(body, limit); },
      .fallback = get_fallback_models,
  };
  co_return co_await catalogue::list_models(config, cache, std::move(provider), std::move(api_key));
}

}  // namespace app_lib::anthropic::anthropic
