#pragma once
// Values from outside (command names, arguments, file contents, server
// answers) shown in an error text or a log line: at most kShownCharacters
// characters, then "… (N bytes)" with the whole value's size, so a 20 MiB
// argument cannot come back as a 20 MiB error or fill the log.
//
//   std::format("command `{}` not found", common::capped(name))
//   std::format("command `{}` not found", common::Capped{name})   // no copy
//
// Log records cap their text arguments themselves (common/log.h).
#include <cstddef>
#include <format>
#include <string>
#include <string_view>

namespace app_lib::common {

inline constexpr std::size_t kShownCharacters = 200;

// The bytes of `text` that the capped form shows: its first `limit`
// characters (whole UTF-8 sequences; a stray byte counts as one), or all of
// it when it has no more.
std::string_view shown_part(std::string_view text, std::size_t limit = kShownCharacters) noexcept;

// `text` itself when it has at most `limit` characters; otherwise its first
// `limit` characters followed by "… (N bytes)".
std::string capped(std::string_view text, std::size_t limit = kShownCharacters);

// The capped form as a std::format argument, without copying the value.
struct Capped {
  std::string_view text;
};

}  // namespace app_lib::common

template <>
struct std::formatter<app_lib::common::Capped, char> : std::formatter<std::string_view, char> {
  template <class Context>
  auto format(const app_lib::common::Capped& value, Context& context) const {
    const std::string_view shown = app_lib::common::shown_part(value.text);
    if (shown.size() == value.text.size()) return std::formatter<std::string_view, char>::format(value.text, context);
    return std::formatter<std::string_view, char>::format(app_lib::common::capped(value.text), context);
  }
};
