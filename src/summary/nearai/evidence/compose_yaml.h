#pragma once
// Compose files (YAML) read into an owned value tree under bounds a hostile
// file cannot get past: a size and alias budget on the raw text, then a
// node, depth and duplicate-key check while aliases are expanded, then the
// merge keys resolved on the owned copy. Pure functions; no state.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::nearai::evidence {

struct YamlEntry;

// A YAML value. A tagged value holds its tag in `text` and its inner value
// as the only element of `items`; only tags outside the core schema make
// one ("!!str 5" is the text "5", "!env x" is tagged).
struct YamlValue {
  enum class Kind { Null, Bool, Number, Text, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;               // Text; Number as written; Tagged: the tag
  std::vector<YamlValue> items;   // Sequence elements; Tagged: the inner value
  std::vector<YamlEntry> entries; // Mapping, in document order

  bool is_text() const noexcept { return kind == Kind::Text; }
  bool is_mapping() const noexcept { return kind == Kind::Mapping; }
  bool is_sequence() const noexcept { return kind == Kind::Sequence; }
  // The value under the key that is the text `key` (an untagged text key);
  // null when this is no mapping or has no such key.
  const YamlValue* find(std::string_view key) const noexcept;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

// Follows tagged values to the first value that is not tagged.
const YamlValue& untag(const YamlValue& value) noexcept;

// The raw-text bounds, then exactly one YAML document, then merge keys.
// Errors, with `label` naming the file: "{label} would expand to far more
// than a compose file", "{label} is not valid YAML" (also for invalid UTF-8,
// a NUL byte, repeated mapping keys, nesting beyond the depth limit and an
// expansion of aliases beyond the node budget), "{label} has unusable merge
// keys".
std::expected<YamlValue, std::string> parse_compose(std::string_view text, std::string_view label);

// Whether any mapping in the tree still has the key "<<" (keys themselves
// are not searched).
bool has_merge_key(const YamlValue& value);

// Bounds of the expanded tree, below which every real compose file stays.
inline constexpr std::size_t kComposeMaxBytes = 524'288;
inline constexpr std::size_t kComposeAliasBudget = 8'388'608;
inline constexpr std::size_t kComposeMaxNodes = 250'000;
inline constexpr std::size_t kComposeMaxDepth = 100;
inline constexpr std::size_t kComposeMaxExpandedBytes = 32u << 20;  // scalar and tag bytes

}  // namespace app_lib::summary::nearai::evidence
