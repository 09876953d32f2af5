#pragma once
// One generation with libllama for the llama-helper sidecar.
#include <cstdint>
#include <expected>
#include <string>

#include "summary/summary_engine/sidecar.h"

namespace llama_helper {

// Threads for a model of this many parameters.
int thread_count(std::uint64_t model_params);

// Loads the ggml back ends; done once before the process restricts itself.
void prepare_backends();

// The completion text, or an error message that never quotes the prompt.
std::expected<std::string, std::string> generate(const app_lib::summary::summary_engine::sidecar::GenerateRequest& request);

}  // namespace llama_helper
