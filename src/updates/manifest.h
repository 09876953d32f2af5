#pragma once
// The release manifest the update endpoint serves:
//   {"version": "1.2.3", "notes": "...", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>", "size": 123}}}
// The manifest itself is not signed, so it is read as outside input: a size
// cap, strict JSON, a semantic version, and an https download address. The
// package's signature is what makes the download trustworthy.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::updates {

inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;               // base64 of the minisign signature file
  std::optional<std::uint64_t> size;   // the entry's `size`, when a non-negative integer
  nlohmann::ordered_json raw;          // the whole manifest
};

// The manifest's release for `target`, whatever its version.
std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view target = kTarget);

// The release when it is newer than `current` (semantic-version order), else none.
std::expected<std::optional<Release>, std::string> newer_release(std::string_view text, std::string_view current,
                                                                 std::string_view target = kTarget);

}  // namespace app_lib::updates
