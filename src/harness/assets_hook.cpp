/*
 * Looks an asset up through the shell's resolver and moves its parts into the harness's own reply
 * type, or names the missing path.
 */
#include "harness/assets_hook.h"

#include "shell/assets.h"

namespace app_lib::harness {

std::expected<AssetReply, std::string> fetch_asset(std::string_view path) {
  auto response = shell::assets::resolve(path);
  if (!response) return std::unexpected("asset not found: " + std::string(path));
  return AssetReply{std::move(response->bytes), std::move(response->mime), std::move(response->csp)};
}

}  // namespace app_lib::harness
