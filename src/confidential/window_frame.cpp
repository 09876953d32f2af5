/*
 * Turns a window frame into compact JSON and reads it back with strict checks. The writer produces
 * an object; the parser accepts that object or a plain array of the five values in kFields order.
 * Both shapes go through read_field, which picks the member by its index in kFields. The first bad
 * value ends the parse with an error text, so a caller never gets a half-filled frame.
 */
#include "confidential/lock_restart_window.h"

// The frame file's reader and writer, apart from the window code so that
// they build on their own (the fuzz tree reads with them alone).
#include "common/json.h"

namespace app_lib::confidential::vault {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kFrameName = "struct WindowFrame";
// The order is part of the format: read_field's switch, the array form and the optional index 1 in
// parse_window_frame depend on it. Reordering the names alone would put values into the wrong
// members.
constexpr std::string_view kFields[] = {"saved_at", "bounds", "maximized", "minimized", "visible"};

// Null succeeds with an empty optional, which keeps "no bounds" apart from an error. [0, 0, 800,
// 600] is accepted, while [0, 0, 800] fails with "invalid length 3, expected a tuple of size 4".
std::expected<std::optional<std::array<double, 4>>, std::string> read_bounds(const ordered_json& value) {
  if (value.is_null()) return std::optional<std::array<double, 4>>{};
  if (!value.is_array()) return std::unexpected(common::invalid_type(value, "a tuple of size 4"));
  if (value.size() != 4) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected a tuple of size 4");
  }
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto number = common::get_f64(value[i]);
    if (!number) return std::unexpected(std::move(number.error()));
    out[i] = *number;
  }
  return std::optional<std::array<double, 4>>{out};
}

// Field `index` (in kFields order) into the frame.
std::expected<void, std::string> read_field(WindowFrame& frame, std::size_t index, const ordered_json& value) {
  switch (index) {
    case 0: {
      auto saved = common::get_u64(value);
      if (!saved) return std::unexpected(std::move(saved.error()));
      frame.saved_at = *saved;
      return {};
    }
    case 1: {
      auto bounds = read_bounds(value);
      if (!bounds) return std::unexpected(std::move(bounds.error()));
      frame.bounds = *bounds;
      return {};
    }
    // Covers the three flags at indexes 2, 3 and 4. A larger index would also land in `visible`,
    // so callers must stay below the size of kFields.
    default: {
      auto flag = common::get_bool(value);
      if (!flag) return std::unexpected(std::move(flag.error()));
      (index == 2 ? frame.maximized : index == 3 ? frame.minimized : frame.visible) = *flag;
      return {};
    }
  }
}

}  // namespace

std::string window_frame_json(const WindowFrame& frame) {
  ordered_json out = ordered_json::object();
  out["saved_at"] = frame.saved_at;
  if (frame.bounds) {
    out["bounds"] = ordered_json::array({(*frame.bounds)[0], (*frame.bounds)[1], (*frame.bounds)[2], (*frame.bounds)[3]});
  } else {
    // Written as null instead of left out, so the object always has five keys; read_bounds turns
    // the null back into an empty optional.
    out["bounds"] = nullptr;
  }
  out["maximized"] = frame.maximized;
  out["minimized"] = frame.minimized;
  out["visible"] = frame.visible;
  return common::dump_compact(out);
}

std::expected<WindowFrame, std::string> parse_window_frame(std::string_view text) {
  common::StrictOptions options;
  options.max_bytes = kMaxFrameBytes;
  auto parsed = common::parse_strict(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  WindowFrame frame;
  if (parsed->is_array()) {
    // The array form has no optional places: [7, null, false, false, true] is read, but leaving
    // out the null gives "invalid length 4".
    if (parsed->size() != std::size(kFields)) {
      return std::unexpected("invalid length " + std::to_string(parsed->size()) + ", expected " +
                             std::string(kFrameName) + " with 5 elements");
    }
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      if (auto read = read_field(frame, i, (*parsed)[i]); !read) return std::unexpected(std::move(read.error()));
    }
    return frame;
  }
  if (!parsed->is_object()) return std::unexpected(common::invalid_type(*parsed, kFrameName));
  // Walks kFields, not the object's own keys, so the errors follow that order: with both saved_at
  // and visible missing, saved_at is the one reported. This loop does not look at other keys.
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto it = parsed->find(kFields[i]);
    if (it == parsed->end()) {
      if (i == 1) continue;  // an absent option reads as none
      return std::unexpected(common::missing_field(kFields[i]));
    }
    if (auto read = read_field(frame, i, *it); !read) return std::unexpected(std::move(read.error()));
  }
  return frame;
}

}  // namespace app_lib::confidential::vault
