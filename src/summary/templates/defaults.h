#pragma once
// The one built-in notes template, "Confidential Meeting Notes".
#include <expected>
#include <string>
#include <string_view>

#include "summary/templates/types.h"

namespace app_lib::summary::templates {

// The id under which note runs load it.
inline constexpr std::string_view kDefaultTemplateId = "confidential_meeting";

extern const std::string_view kDefaultTemplateJson;

// Parsed ("Failed to parse template JSON: {e}") and validated.
std::expected<types::Template, std::string> default_template();

}  // namespace app_lib::summary::templates
