// The layout check of a GGUF notes model. Invariants: no crash or read
// outside the input; an accepted GGUF file still is when bytes are
// appended (trailing data is never read); every refusal says why.
#include <span>
#include <string>

#include "common/model_header.h"
#include "fuzz_support.h"

namespace common = app_lib::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  common::MemorySource source(bytes);
  const auto verdict = common::check_gguf_model(source);
  if (!verdict) {
    fuzz::require(verdict.error().starts_with("Invalid model file: "), "an unexpected error text");
    return 0;
  }
  std::string longer(reinterpret_cast<const char*>(data), size);
  longer.append(64, '\0');
  common::MemorySource extended(std::span(reinterpret_cast<const unsigned char*>(longer.data()), longer.size()));
  fuzz::require(bool(common::check_gguf_model(extended)), "trailing bytes changed an accepted file's verdict");
  return 0;
}
