#pragma once
// The application's URI scheme. Pages live at fennelstow://app/<path>: a
// scheme of our own rather than http://localhost, so that nothing on the
// network or on the machine can ever answer as our origin. The web context
// treats it as secure (a secure context for the page: clipboard, storage,
// 'self' in the policy) and CORS-enabled (module scripts load in CORS mode).
#include <string>
#include <string_view>

#include "shell/gtk/backend.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace app_lib::shell::gtk {

inline constexpr std::string_view kScheme = "fennelstow";
inline constexpr std::string_view kOrigin = "fennelstow://app";
// The user-script pattern that covers every page of the origin.
inline constexpr std::string_view kOriginPattern = "fennelstow://app/*";

// "index.html" -> "fennelstow://app/index.html".
std::string app_uri(std::string_view page);

// Whether a URI belongs to our origin exactly: our scheme, host "app", no
// user, no port.
bool is_app_uri(std::string_view uri);

// The path of an application URI as the asset resolver takes it: still
// percent-encoded, without query or fragment ("" for the bare origin).
std::string_view request_path(std::string_view uri);

// Registers the scheme on the context, serving from `assets`. HTML answers
// carry their policy as a Content-Security-Policy header.
void register_app_scheme(WebKitWebContext* context, AssetResolver assets);

}  // namespace app_lib::shell::gtk
