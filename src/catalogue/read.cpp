/*
 * Turns the text of a catalogue answer into checked values. The text is parsed once by document,
 * and the other readers then look members up in the resulting tree and hand back either a value or
 * an error text. Pointers they return point into that tree, so the parsed document must outlive
 * them.
 */
#include "catalogue/read.h"

#include <format>

namespace app_lib::catalogue::read {

std::expected<Json, std::string> document(std::string_view text, std::size_t max_bytes) {
  common::StrictOptions options;
  options.max_bytes = max_bytes;
  return common::parse_strict(text, options);
}

// The library's find gives end() for a value that is not an object, so such a value reads as
// having no members.
const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::expected<const Json*, std::string> object(const Json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, std::format("struct {}", what)));
  return &value;
}

std::expected<const Json*, std::string> required_array(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr) return std::unexpected(common::missing_field(name));
  // A null member ends here, not in the missing-field case: {"data": null} is a type error, while
  // {} is a missing field.
  if (!value->is_array()) return std::unexpected(common::invalid_type(*value, "a sequence"));
  return value;
}

std::expected<std::string, std::string> required_text(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr) return std::unexpected(common::missing_field(name));
  return common::get_string(*value);
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = common::get_string(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  // Only absence and null count as no value; a member of another type still goes to get_u32 and
  // can fail the read.
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>{};
  auto number = common::get_u32(*value);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint32_t>(*number);
}

std::expected<std::int64_t, std::string> required_i64(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr) return std::unexpected(common::missing_field(name));
  return common::get_i64(*value);
}

}  // namespace app_lib::catalogue::read
