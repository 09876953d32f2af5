/*
 * Serves the application's pages to WebKit from an AssetResolver. register_app_scheme puts the
 * resolver on the heap and hands it to the web context, which passes it to serve with each
 * request. serve checks the URI and the method, looks the path up and finishes the request with
 * either an error or a stream over the asset's bytes. app_uri, is_app_uri and request_path all
 * work from the same origin prefix.
 */
#include "shell/gtk/scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "common/log.h"

namespace app_lib::shell::gtk {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::gtk";

// This finishes the request, and a request is finished only once, so the caller must return
// straight after.
void fail(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetResolver*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    fail(request, G_IO_ERROR_PERMISSION_DENIED, "not a page of the application");
    return;
  }
  // The page only ever reads; nothing it sends is taken.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    fail(request, G_IO_ERROR_NOT_SUPPORTED, "method not allowed");
    return;
  }

  std::optional<Asset> asset;
  // An exception must not unwind into WebKit's C code, so it is logged here and leaves asset
  // empty, which then answers as not found.
  try {
    asset = assets(request_path(uri));
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Serving a page file failed: {}", e.what());
  }
  if (!asset) {
    fail(request, G_IO_ERROR_NOT_FOUND, "asset not found");
    return;
  }

  // The bytes reach the stream without another copy: the string lives on the heap, where its
  // buffer stays put, and the GBytes deletes it with its last reference. owned lets go only once
  // the GBytes has taken over.
  auto owned = std::make_unique<std::string>(std::move(asset->bytes));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned.get());
  owned.release();
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

std::string app_uri(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  std::string uri(kOrigin);
  uri += '/';
  uri += page;
  return uri;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const auto rest = uri.substr(kOrigin.size());
  // What follows the prefix must end the host: "/x" and "?x" pass, while "s/x" (another host),
  // ":80" (a port) and "@host" (a user) do not.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The result is a view into uri and lives no longer than its buffer. With "/a%20b.js?v=1#top"
// after the origin it gives "/a%20b.js"; a foreign URI gives "", just as the bare origin does.
std::string_view request_path(std::string_view uri) {
  if (!is_app_uri(uri)) return {};
  auto path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return path;
}

void register_app_scheme(WebKitWebContext* context, AssetResolver assets) {
  const std::string scheme(kScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The resolver moves into an object that the context owns and deletes through the callback
  // below, so the caller need not keep its own.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new AssetResolver(std::move(assets)),
                                         [](gpointer p) { delete static_cast<AssetResolver*>(p); });
}

}  // namespace app_lib::shell::gtk
