#pragma once
// Links that leave the application: only https links with a host and no
// credentials are handed to the desktop, in the URL Standard's normalised
// form (ada's parser, IDNA hosts in their ASCII form).
#include <expected>
#include <string>
#include <string_view>

#include "shell/opener.h"

namespace app_lib::api {

inline constexpr std::string_view kInvalidUrl = "Invalid URL";
inline constexpr std::string_view kOnlyHttps = "Only https links can be opened";
inline constexpr std::string_view kNoCredentials = "Links with credentials cannot be opened";

// The normalised link, or one of the three texts above.
std::expected<std::string, std::string> validate_external_url(std::string_view text);

// Validates, then starts the opener on the normalised link without waiting
// for it. Errors: a validation text unchanged (nothing is started), or
// "Failed to open URL: <os error>".
std::expected<void, std::string> open_external_url(std::string_view url, shell::opener::Opener& opener);

}  // namespace app_lib::api
