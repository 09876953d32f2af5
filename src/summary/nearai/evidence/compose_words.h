#pragma once
// A compose service's command line as words, and the values given to a
// flag among them. Pure functions; a failure carries no message (the
// caller decides what an unreadable command means).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "summary/nearai/evidence/compose_yaml.h"

namespace app_lib::summary::nearai::evidence {

// POSIX-like splitting: single and double quotes, backslash escapes, Unicode
// White_Space between words. Nothing on an unclosed quote or a backslash at
// the very end.
std::optional<std::vector<std::string>> shell_words(std::string_view text);

// The words of "entrypoint" then "command" of a service definition, "-x=y"
// split at the first '='; nothing when the service is unreadable (a value
// of another kind, an unsplittable text, or a variable other than a
// "${NAME:+...}" alternative that names no model flag).
std::optional<std::vector<std::string>> command_words(const YamlValue& definition);

// The words given to `flag` (a long flag; '_' counts as '-', and an
// abbreviation of at least 4 bytes matches), in word order.
std::vector<std::string> flag_values(std::span<const std::string> words, std::string_view flag);

}  // namespace app_lib::summary::nearai::evidence
