/*
 * Derives a model's token threshold from a model listing and adapts list_models to the callback
 * that supplies such a listing.
 */
#include "summary/nearai/chunk_tokens.h"

#include <utility>
#include <vector>

#include "common/log.h"

namespace app_lib::summary::nearai {

boost::asio::awaitable<std::uint64_t> chunk_tokens_for(std::string model_name,
                                                       const service::ListNearAiModels& list_models) {
  // A failed or absent list is passed on as an error value, so the caller still gets a threshold.
  service::NearAiModels models =
      list_models ? co_await list_models()
                  : service::NearAiModels(std::unexpect, "No private cloud model list");
  const std::uint64_t threshold = service::nearai_chunk_tokens_from(model_name, models);
  common::log::info(service::kJobTarget, "✓ Using NEAR AI chunk size for {}: {} tokens", model_name, threshold);
  co_return threshold;
}

service::ListNearAiModels job_model_list(ModelListConfig config) {
  // The coroutine reads config from the lambda object, not from its own frame, so the returned
  // function must outlive each awaitable it produces.
  return [config = std::move(config)]() -> boost::asio::awaitable<service::NearAiModels> {
    auto listed = co_await list_models(config);
    if (!listed) co_return service::NearAiModels(std::unexpect, std::move(listed.error()));
    std::vector<service::NearAiModel> models;
    models.reserve(listed->size());
    for (NearAiModel& model : *listed) models.push_back({std::move(model.id), model.context_length});
    co_return models;
  };
}

}  // namespace app_lib::summary::nearai
