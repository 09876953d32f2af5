/*
 * Serves the front end's files from a table of Brotli-compressed assets. resolve() turns a request
 * path into a few candidate keys, takes the first one in the table, decompresses it and adds the
 * MIME type and, for HTML, a content security policy. Lookups are binary searches, so both the
 * asset list and the page-hash list must be sorted by key. A Catalog only points at its table,
 * which must outlive it; the free functions at the end use one shared Catalog over the packaged
 * table.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <format>
#include <utility>

#include "common/codecs.h"
#include "common/log.h"

namespace app_lib::shell::assets {
namespace {

constexpr std::string_view kTarget = "app_lib::shell::assets";

// Request paths come from the page; keep their log lines short and escaped.
std::string for_log(std::string_view path) {
  // Counted in bytes before escaping, so the logged text can be longer: 256 newlines are written
  // as 512 characters.
  constexpr std::size_t kMax = 256;
  if (path.size() <= kMax) return std::format("{:?}", path);
  return std::format("{:?}...", path.substr(0, kMax));
}

// Length of the valid UTF-8 sequence at the start of s, or of its longest
// valid beginning as a negative number (at least 1 byte): one replacement
// character then stands for that maximal part, as browsers decode.
int utf8_sequence(std::string_view s) {
  // Reads bytes as unsigned; where char is signed, 0xC2 would otherwise compare as a negative
  // number. The caller must not pass an empty view, because the first byte is read at once.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    // The i bytes before this one were valid. E2 82 at the end of the text gives -2 and so one
    // replacement character; E0 80 gives -1, and the stray 80 then gets a replacement of its own.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b(static_cast<std::size_t>(i)) < lo || b(static_cast<std::size_t>(i)) > hi) return -i;
  }
  return length;
}

// Each round removes at least one byte, so the loop ends. The result can outgrow the reserved
// size, as one bad byte becomes the three bytes of U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const int n = utf8_sequence(s);
    if (n > 0) {
      out.append(s.substr(0, static_cast<std::size_t>(n)));
      s.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the number of bytes written. A stream that is
  // longer or shorter than the size in the table is therefore rejected.
  std::size_t decoded = asset.size;
  const auto result =
      BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    common::log::error(kTarget, "Asset {:?} could not be decompressed", asset.key);
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Decodes once, from left to right, so "%2541" becomes "%41" and not "A". UTF-8 is repaired only
// at the end, because one character may span several escapes, as in "%C3%A9".
std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie within the path. "%41" gives 4 * 16 + 1 = 65, or "A"; an incomplete or
    // malformed escape such as "%4" or "%zz" stays as it is.
    const int high = path[i] == '%' && i + 2 < path.size() ? common::hex_digit(path[i + 1]) : -1;
    const int low = high >= 0 ? common::hex_digit(path[i + 2]) : -1;
    if (low >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::string_view mime_type(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(key.substr(dot + 1));
  // Lowers ASCII letters only, independent of the locale, so "PAGE.HTML" counts as HTML and gets
  // its policy in resolve().
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"txt", "text/plain"},
      {"woff2", "font/woff2"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"},
      {"htm", "text/html"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

Catalog::Catalog(const Table& table, csp::Policy policy) : table_(&table), policy_(std::move(policy)) {}

const Asset* Catalog::find(std::string_view key) const {
  const auto assets = table_->assets;
  const auto it = std::ranges::lower_bound(assets, key, {}, &Asset::key);
  // lower_bound() gives the first key not less than the one sought, so a missing key can land on a
  // neighbour; hence the comparison.
  return (it != assets.end() && it->key == key) ? &*it : nullptr;
}

std::optional<std::string> Catalog::get(std::string_view key) const {
  const Asset* asset = find(key);
  if (!asset) return std::nullopt;
  return decompress(*asset);
}

// The global hashes come first, then the page's own. A key without an entry still gets the global
// ones.
std::vector<std::string_view> Catalog::script_hashes(std::string_view key) const {
  std::vector<std::string_view> hashes(table_->global_script_hashes.begin(), table_->global_script_hashes.end());
  const auto pages = table_->page_script_hashes;
  const auto it = std::ranges::lower_bound(pages, key, {}, &PageScriptHashes::key);
  if (it != pages.end() && it->key == key) hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
  return hashes;
}

std::optional<Response> Catalog::resolve(std::string_view request_path) const {
  // The query and fragment are no part of the path.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  // Removes one slash at most: "/docs/" becomes "/docs", and "/" becomes empty and so means
  // index.html. The query was cut before decoding, so an encoded "%3F" stays part of the path.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last
  // lets an unknown path open the start page. The path is only compared with table keys and never
  // reaches the file system.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Asset* asset = find(candidates[i]);
    if (!asset) {
      // The level is tested first to spare the formatting on ordinary requests, and the index test
      // keeps candidates[i + 1] in range.
      if (i + 1 < candidates.size() && common::log::enabled(common::log::Level::debug)) {
        common::log::debug(kTarget, "Asset {} not found; falling back to {}", for_log(candidates[i]),
                           for_log(candidates[i + 1]));
      }
      continue;
    }
    auto bytes = decompress(*asset);
    // A damaged asset ends the search; falling back to the start page would hide the failure.
    if (!bytes) return std::nullopt;
    Response response{std::string(asset->key), std::move(*bytes), std::string(mime_type(asset->key)), std::nullopt};
    // Every page gets its policy, whatever the case of its extension.
    if (response.mime == "text/html") {
      // Uses the key that matched, not the requested path, so a fallback to "/index.html" carries
      // that page's hashes.
      const auto hashes = script_hashes(asset->key);
      response.csp = policy_.for_page(hashes);
    }
    return response;
  }
  common::log::error(kTarget, "Asset not found: {} (no /index.html to fall back to)", for_log(raw));
  return std::nullopt;
}

std::vector<std::string_view> Catalog::keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(table_->assets.size());
  for (const auto& a : table_->assets) keys.push_back(a.key);
  return keys;
}

const Catalog& packaged() {
  // Built on the first call, and the language makes that initialisation happen once even when
  // threads race for it.
  static const Catalog catalog(packaged_table());
  return catalog;
}

std::optional<std::string> get(std::string_view key) { return packaged().get(key); }
std::vector<std::string_view> script_hashes(std::string_view key) { return packaged().script_hashes(key); }
std::optional<Response> resolve(std::string_view request_path) { return packaged().resolve(request_path); }

}  // namespace app_lib::shell::assets
