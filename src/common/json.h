#pragma once
// The JSON layer over nlohmann-json: a strict reader, exact-width argument
// decoding, shortest-form 32-bit floats and the one compact writer.
// Use nlohmann::ordered_json wherever member order is part of an answer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::common {

inline constexpr std::size_t kJsonDefaultMaxDepth = 128;
inline constexpr std::size_t kJsonDefaultMaxBytes = 64u << 20;

// One step from the document's root towards an object: the member name
// under which a container sits, or an item of an array.
struct JsonPathStep {
  std::string_view name;  // empty for an array item
  bool item = false;
};

struct StrictOptions {
  // Arrays and objects nested up to this many levels are accepted.
  std::size_t max_depth = kJsonDefaultMaxDepth;
  std::size_t max_bytes = kJsonDefaultMaxBytes;
  // Whether a member name repeated within one object is refused; `path`
  // leads from the root to that object. Unset: every repeat is refused. A
  // repeat that is let through replaces the earlier value.
  std::function<bool(std::span<const JsonPathStep> path, std::string_view name)> refuse_repeat{};
};

// Exactly one JSON value, optionally surrounded by JSON white space; the
// whole text is read, so a NUL byte anywhere outside a string is trailing
// data like any other (and inside one a control character). Refuses
// a member name repeated within one object ("duplicate field `name`"; see
// StrictOptions::refuse_repeat),
// invalid UTF-8, a byte order mark, nesting beyond max_depth and input
// beyond max_bytes. Errors end with " at line L column C" (1-based, column
// in bytes). Numbers keep nlohmann's split: integers that fit 64 bits stay
// integers, everything else is a double; a number beyond double range is
// refused.
std::expected<nlohmann::ordered_json, std::string> parse_strict(std::string_view text,
                                                                const StrictOptions& options = {});

// The exact source bytes of the value of the top-level member `name` of the
// JSON object `text` (white space around the value excluded), for
// signatures and hashes that cover the bytes as sent. Refused: text that is
// not one strictly valid JSON object (parse_strict's rules), and a missing
// member ("missing field `name`").
std::expected<std::string_view, std::string> raw_member(std::string_view text, std::string_view name);

// Argument decoding. Integer getters accept only JSON integers in range:
// 1.5, 2.0, 1e3, true and "1" are refused. Error texts name what was found
// and what was expected: "invalid type: floating point `1.5`, expected u32",
// "invalid value: integer `3000000000`, expected i32".
std::expected<std::uint8_t, std::string> get_u8(const nlohmann::ordered_json& value);
std::expected<std::uint32_t, std::string> get_u32(const nlohmann::ordered_json& value);
std::expected<std::int32_t, std::string> get_i32(const nlohmann::ordered_json& value);
std::expected<std::uint64_t, std::string> get_u64(const nlohmann::ordered_json& value);
std::expected<std::int64_t, std::string> get_i64(const nlohmann::ordered_json& value);
// Any JSON number, rounded to the nearest float; a magnitude that rounds past
// the largest float, and a value that is not finite, is refused
// ("invalid value: floating point `1e+39`, expected f32").
std::expected<float, std::string> get_f32(const nlohmann::ordered_json& value);
std::expected<double, std::string> get_f64(const nlohmann::ordered_json& value);
// Only true and false; no 0/1 or "true".
std::expected<bool, std::string> get_bool(const nlohmann::ordered_json& value);
std::expected<std::string, std::string> get_string(const nlohmann::ordered_json& value);
// Views the string held by `value`; valid while `value` is.
std::expected<std::string_view, std::string> get_string_view(const nlohmann::ordered_json& value);

std::expected<std::uint8_t, std::string> get_u8(const nlohmann::json& value);
std::expected<std::uint32_t, std::string> get_u32(const nlohmann::json& value);
std::expected<std::int32_t, std::string> get_i32(const nlohmann::json& value);
std::expected<std::uint64_t, std::string> get_u64(const nlohmann::json& value);
std::expected<std::int64_t, std::string> get_i64(const nlohmann::json& value);
std::expected<float, std::string> get_f32(const nlohmann::json& value);
std::expected<double, std::string> get_f64(const nlohmann::json& value);
std::expected<bool, std::string> get_bool(const nlohmann::json& value);
std::expected<std::string, std::string> get_string(const nlohmann::json& value);
std::expected<std::string_view, std::string> get_string_view(const nlohmann::json& value);

// Reader error texts for record decoders built on the above.
// "invalid type: string \"x\", expected struct AudioChunk"
std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string missing_field(std::string_view name);    // "missing field `name`"
std::string duplicate_field(std::string_view name);  // "duplicate field `name`"

// Double to float with round-to-nearest and no undefined narrowing.
float narrow_to_f32(double value) noexcept;

// The double whose shortest decimal form equals the float's shortest form,
// so 0.6f is written 0.6 rather than 0.6000000238418579.
double f32_shortest(float value) noexcept;
// f32_shortest as a JSON number; NaN and ±infinity, which JSON cannot hold,
// become null (as the writer would print them anyway).
nlohmann::ordered_json f32_json(float value);

// Compact text (no white space), members in stored order, non-ASCII as raw
// UTF-8. Invalid UTF-8 inside strings is written as U+FFFD instead of
// throwing; non-finite numbers are written as null.
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_compact(const nlohmann::json& value);

}  // namespace app_lib::common
