/*
 * Turns a site directory into a map from keys to paths, reads files as raw bytes, and builds and
 * splits Content-Security-Policy text. The keys made by site_files have the form that
 * is_script_key tests, and the quoted text from csp_hash has the form of one source in the list
 * that directive returns. The helpers keep no state.
 */
#pragma once
// Shared by the asset tests: the fixture table, file reading, hashes.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace fennelstow_test_assets {
const app_lib::shell::assets::Table& fixture_table();
}

namespace assets_test {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below root, by key ("/" + relative path).
inline std::map<std::string, std::filesystem::path> site_files(const std::filesystem::path& root) {
  std::map<std::string, std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The generic form uses forward slashes on every platform, so root/js/a.js gets the key
    // "/js/a.js".
    if (entry.is_regular_file()) files["/" + entry.path().lexically_relative(root).generic_string()] = entry.path();
  }
  return files;
}

// Computed independently of the packer: 'sha256-<base64>'.
inline std::string csp_hash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[128];
  // The 32 digest bytes become 44 characters plus a terminating NUL, well within b64; n leaves the
  // NUL out.
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

inline bool is_script_key(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// The sources of one directive of a policy text; empty when it is absent.
inline std::vector<std::string> directive(std::string_view policy, std::string_view name) {
  std::vector<std::string> out;
  while (!policy.empty()) {
    const auto end = policy.find("; ");
    const std::string_view d = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 2);
    // The name must be followed by a space or the end, so "script-src" does not match
    // "script-src-elem".
    if (!d.starts_with(name) || (d.size() > name.size() && d[name.size()] != ' ')) continue;
    std::string_view rest = d.substr(name.size());
    while (!rest.empty()) {
      // rest begins with the space before a source on each round, and this drops it.
      rest.remove_prefix(1);
      const auto space = rest.find(' ');
      out.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
    }
  }
  return out;
}

}  // namespace assets_test
