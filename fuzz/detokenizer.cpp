// The speech model's vocabulary file and the detokeniser over its tokens.
#include <algorithm>

#include "fuzz_support.h"
#include "parakeet_engine/model.h"

namespace parakeet = app_lib::parakeet_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is a vocabulary text, a NUL, then token ids as 16-bit words.
  const std::string_view input = fuzz::text(data, size);
  const auto split = std::min(input.find('\0'), input.size());
  auto vocab = parakeet::parse_vocabulary(input.substr(0, split));
  if (!vocab) {
    fuzz::require(!vocab.error().display().empty(), "an empty error text");
    return 0;
  }
  fuzz::require(vocab->blank_idx >= 0 && static_cast<std::size_t>(vocab->blank_idx) < vocab->tokens.size(),
                "the blank token lies outside the vocabulary");
  fuzz::require(vocab->tokens.size() <= parakeet::kMaxVocabularyId + 1, "a vocabulary beyond its bound");
  std::vector<std::int32_t> ids;
  std::vector<std::size_t> frames;
  for (std::size_t at = split + 1; at + 1 < input.size(); at += 2) {
    const auto word = static_cast<std::uint16_t>(static_cast<unsigned char>(input[at]) |
                                                 static_cast<unsigned char>(input[at + 1]) << 8);
    // Ids past the vocabulary and negative ones are part of the test.
    ids.push_back(static_cast<std::int32_t>(word) - 16);
    frames.push_back(word);
  }
  const auto result = parakeet::detokenize(*vocab, ids, frames);
  fuzz::require(result.timestamps.size() == frames.size(), "a timestamp per frame");
  std::size_t joined = 0;
  for (const auto& token : result.tokens) joined += token.size();
  fuzz::require(result.text.size() <= joined + 1, "the text is longer than its tokens");
  return 0;
}
