/*
 * Wraps assets::resolve as an AssetResolver: a miss gives nullopt, and a response without a policy
 * gets an empty csp.
 */
#include "shell/assets.h"
#include "shell/gtk/backend.h"

namespace app_lib::shell::gtk {

AssetResolver packaged_assets() {
  return [](std::string_view path) -> std::optional<Asset> {
    auto response = assets::resolve(path);
    if (!response) return std::nullopt;
    return Asset{std::move(response->bytes), std::move(response->mime), std::move(response->csp).value_or("")};
  };
}

}  // namespace app_lib::shell::gtk
