#pragma once
// The settings record of a user's own OpenAI-compatible server, in the JSON
// form it is stored in and crosses the front-end boundary in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::summary {

struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::int32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;

  // Compact, every member in order, absent and non-finite as null.
  std::string to_json() const;
  // Object (or six-value array); "missing field `…`", "duplicate field `…`"
  // and the reader's type errors.
  static std::expected<CustomOpenAIConfig, std::string> from_json(std::string_view text);

  bool operator==(const CustomOpenAIConfig&) const = default;
};

}  // namespace app_lib::summary
