#pragma once
// Field readers for the catalogue answers: the whole document is read by
// the strict reader (no repeated member anywhere), then each record's
// members are taken by these; a missing required member or one of the
// wrong type makes the whole answer unreadable.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace app_lib::catalogue::read {

using Json = nlohmann::ordered_json;

// The document, refused past max_bytes.
std::expected<Json, std::string> document(std::string_view text, std::size_t max_bytes);

// The member's value, or nullptr when absent.
const Json* member(const Json& object, std::string_view name);

std::expected<const Json*, std::string> object(const Json& value, std::string_view what);
std::expected<const Json*, std::string> required_array(const Json& object, std::string_view name);
std::expected<std::string, std::string> required_text(const Json& object, std::string_view name);
// Absent or null gives nullopt.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view name);
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object, std::string_view name);
std::expected<std::int64_t, std::string> required_i64(const Json& object, std::string_view name);


}  // namespace app_lib::catalogue::read
