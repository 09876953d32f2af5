/*
 * Turns the name of the display's OpenGL renderer into a hardware acceleration policy and a log
 * line giving the reason. choose goes through its cases in order: the environment variable is set,
 * the probe failed, the name matches a software renderer. The first that holds decides, and if
 * none does WebKit keeps its default.
 */
#include "shell/gtk/acceleration.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <format>

#include "common/capped_text.h"

namespace app_lib::shell::gtk::acceleration {

namespace {

// Mesa's software rasterisers (llvmpipe, softpipe, the old swrast, lavapipe
// under zink: "zink Vulkan 1.3(llvmpipe ...)"), and Windows' WARP as WSL's
// d3d12 driver names it.
constexpr std::array<std::string_view, 7> kSoftware = {
    "llvmpipe", "softpipe", "lavapipe", "swrast", "software rasterizer", "software renderer", "basic render driver",
};

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const auto found = std::ranges::search(text, part, {}, lower, lower);
  return !found.empty();
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  if (renderer.find_first_not_of(" \t") == std::string_view::npos) return true;
  // A match anywhere in the name is enough: "Mesa llvmpipe (LLVM)" contains "llvmpipe".
  return std::ranges::any_of(kSoftware, [&](std::string_view name) { return contains_ignoring_case(renderer, name); });
}

Policy policy_for_renderer(std::optional<std::string_view> renderer) {
  return !renderer || is_software_renderer(*renderer) ? Policy::never : Policy::webkit_default;
}

Choice choose(const char* disable_compositing_mode, const RendererProbe& probe) {
  // Being set is what counts, not the value: "0" or an empty text also skips the probe.
  if (disable_compositing_mode != nullptr) {
    return {Policy::webkit_default,
            std::format("Hardware acceleration: left to WEBKIT_DISABLE_COMPOSITING_MODE={}, set in the environment",
                        common::capped(disable_compositing_mode, 40))};
  }
  const auto renderer = probe();
  if (!renderer) {
    return {Policy::never, std::format("Hardware acceleration: off, no OpenGL here ({})", renderer.error())};
  }
  const Policy policy = policy_for_renderer(*renderer);
  // The renderer's name comes from the driver, so the log line takes it capped.
  const auto shown = common::capped(*renderer, 120);
  if (policy == Policy::never) {
    return {policy, std::format("Hardware acceleration: off, OpenGL is drawn in software here ({})", shown)};
  }
  return {policy, std::format("Hardware acceleration: WebKit's default, OpenGL runs on {}", shown)};
}

}  // namespace app_lib::shell::gtk::acceleration
