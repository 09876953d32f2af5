#pragma once
// How many tokens of transcript one private cloud call may carry: taken from
// the model's context length in the private cloud's model list.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "summary/background_job.h"
#include "summary/nearai/models.h"

namespace app_lib::summary::nearai {

// service::nearai_chunk_tokens_from over the listed models, logged. An empty
// `list_models` counts as a failed list (the default threshold).
boost::asio::awaitable<std::uint64_t> chunk_tokens_for(std::string model_name,
                                                       const service::ListNearAiModels& list_models);

// The note job's view of list_models with this configuration.
service::ListNearAiModels job_model_list(ModelListConfig config);

}  // namespace app_lib::summary::nearai
