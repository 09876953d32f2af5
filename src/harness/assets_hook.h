#pragma once
// The harness's view of the packaged front end: one asset by path.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::harness {

struct AssetReply {
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;  // HTML pages only
};

// The packaged asset answering a request path, as the window would serve it.
std::expected<AssetReply, std::string> fetch_asset(std::string_view path);

}  // namespace app_lib::harness
