// The first bytes of a model file, checked before a library reads it.
#include <span>

#include "common/model_header.h"
#include "fuzz_support.h"

namespace common = app_lib::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> head(data, size);
  const bool ggml = common::is_ggml_magic(head);
  const auto gguf = common::check_gguf_magic(head);
  if (size < common::kModelMagicBytes) {
    fuzz::require(!ggml && !gguf, "a model accepted on fewer than four bytes");
    return 0;
  }
  // Only the magic counts: what follows never changes the answer.
  const auto first = head.first(common::kModelMagicBytes);
  fuzz::require(common::is_ggml_magic(first) == ggml, "bytes past the magic changed the speech check");
  fuzz::require(bool(common::check_gguf_magic(first)) == bool(gguf), "bytes past the magic changed the notes check");
  // Every notes magic is one the speech loader knows too.
  fuzz::require(!gguf || ggml || std::string_view(reinterpret_cast<const char*>(data), 4) == "ggjt" ||
                    std::string_view(reinterpret_cast<const char*>(data), 4) == "ggla",
                "a notes magic unknown to the speech check");
  if (!gguf) fuzz::require(gguf.error().starts_with("Invalid model file: magic number ["), "an unexpected error text");
  return 0;
}
