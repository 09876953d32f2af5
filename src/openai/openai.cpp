/*
 * Describes OpenAI's model listing, with its address, bearer header, reader and fallback, and
 * leaves the work to the shared list_models.
 */
#include "openai/openai.h"

#include <array>

#include "catalogue/listing.h"
#include "catalogue/read.h"

namespace app_lib::openai::openai {

namespace read = catalogue::read;

catalogue::ModelsCache<OpenAIModel>& MODELS_CACHE() {
  static catalogue::ModelsCache<OpenAIModel> cache;
  return cache;
}

// config and cache are held by reference across the wait, so both must outlive the awaitable. The
// size limit is copied out first, so the reader's lambda does not depend on config.
boost::asio::awaitable<std::expected<std::vector<OpenAIModel>, std::string>> get_openai_models(
    const catalogue::CatalogueConfig& config, catalogue::ModelsCache<OpenAIModel>& cache,
    std::optional<std::string> api_key) {
  const std::size_t limit = config.max_list_bytes;
  catalogue::ProviderListing<OpenAIModel> provider{
      .word = "OpenAI",
      .target = kTarget,
      .url = config.openai_base + "/v1/models",
      .headers = [](std::string_view key) { return common::http::Headers{{"Authorization", "Bearer " + std::string(key)}}; },
      .read = [limit](std::string_view body) { return read_models(body, limit); },
      .fallback = get_fallback_models,
  };
  co_return co_await catalogue::list_models(config, cache, std::move(provider), std::move(api_key));
}

}  // namespace app_lib::openai::openai
