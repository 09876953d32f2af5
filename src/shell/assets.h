#pragma once
// The packaged front end: every file of the web front end compiled into the
// executable Brotli-compressed, served from memory by request path. Nothing
// here reads the file system. Each HTML page is answered together with its
// content-security policy (shell/csp.h) completed with the script hashes.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/csp.h"

namespace app_lib::shell::assets {

// The shape of a packed table, as the build's asset packer writes it.
struct Asset {
  std::string_view key;         // "/" + path inside the front end's output
  std::string_view compressed;  // one Brotli stream
  std::size_t size;             // uncompressed bytes
};

struct PageScriptHashes {
  std::string_view key;                      // an HTML page
  std::span<const std::string_view> hashes;  // its inline scripts, in document order
};

struct Table {
  std::span<const Asset> assets;  // sorted by key, byte order
  // One per packaged script file, in key order: "'sha256-<base64>'".
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;  // sorted by key; pages without inline scripts absent
};

// The table built from the front end (or the placeholder page when the build
// carries no front end).
const Table& packaged_table();

struct Response {
  std::string key;                 // the asset that answers
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;  // HTML pages only
};

class Catalog {
 public:
  explicit Catalog(const Table& table, csp::Policy policy = csp::Policy());

  // The decompressed bytes of exactly this key (decompressed on each call).
  std::optional<std::string> get(std::string_view key) const;
  // Every global hash, then the page's own when key is a page that has some.
  std::vector<std::string_view> script_hashes(std::string_view key) const;
  // Serves a request path: a query or fragment is cut off, then the path is
  // normalised and tried as itself, with ".html", with "/index.html", and
  // finally "/index.html". nullopt (logged as an error) only when even that
  // is missing or an asset cannot be decompressed.
  std::optional<Response> resolve(std::string_view request_path) const;
  std::vector<std::string_view> keys() const;
  const csp::Policy& policy() const { return policy_; }

 private:
  const Asset* find(std::string_view key) const;
  const Table* table_;
  csp::Policy policy_;
};

// The packaged table with the default policy.
const Catalog& packaged();
std::optional<std::string> get(std::string_view key);
std::vector<std::string_view> script_hashes(std::string_view key);
std::optional<Response> resolve(std::string_view request_path);

// By the key's extension: text/html, text/javascript, text/css, text/plain,
// font/woff2, image/png, image/svg+xml, image/vnd.microsoft.icon,
// application/json; application/octet-stream for anything else.
std::string_view mime_type(std::string_view key);

// Percent-decodes a path; the resulting bytes are read as UTF-8 with every
// invalid sequence replaced by U+FFFD. A '%' not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view path);

}  // namespace app_lib::shell::assets
