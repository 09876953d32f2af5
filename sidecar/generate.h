#pragma once
// One generation with libllama for the llama-helper sidecar.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/model_header.h"

#include "summary/summary_engine/sidecar.h"

namespace llama_helper {

// Threads for a model of this many parameters.
int thread_count(std::uint64_t model_params);

// A model file opened once and checked through that descriptor. libllama
// opens files only by name: it is given `name`, this descriptor's entry
// under /proc/self/fd, which opens the same file whatever has been renamed
// over the path since. None when the file fails the check or /proc does
// not lead back to it.
struct CheckedModel {
  app_lib::common::FileSource file;
  std::string name;
};
std::optional<CheckedModel> open_checked_gguf(const std::string& path);

// Loads the ggml back ends; done once before the process restricts itself.
void prepare_backends();

// The completion text, or an error message that never quotes the prompt.
std::expected<std::string, std::string> generate(const app_lib::summary::summary_engine::sidecar::GenerateRequest& request);

}  // namespace llama_helper
