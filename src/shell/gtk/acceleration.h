#pragma once
// Whether the window's web view composites with OpenGL. Where OpenGL is drawn
// in software (Mesa's llvmpipe and the like: virtual machines, remote
// desktops, virtual displays) WebKit's accelerated compositing costs the page
// about 130 MB more and keeps it busy at idle, for nothing a person sees, so
// there it is off; where a GPU drives OpenGL, WebKit keeps its own default.
//
// Decided once at start-up from the renderer that the display really gives
// (gl_renderer.h); a WEBKIT_DISABLE_COMPOSITING_MODE set in the environment
// is the person's own choice and WebKit follows it as it stands.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::shell::gtk::acceleration {

enum class Policy {
  webkit_default,  // the policy is left as WebKit sets it
  never,           // WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
};

// Whether OpenGL through this renderer (its GL_RENDERER text) is drawn by
// the CPU. An empty text names no renderer: software too.
bool is_software_renderer(std::string_view renderer);

// The policy for a renderer; nullopt: no OpenGL at all, so off.
Policy policy_for_renderer(std::optional<std::string_view> renderer);

struct Choice {
  Policy policy = Policy::webkit_default;
  // One line for the log saying which policy and why.
  std::string reason;
};

// The renderer's name, or why none could be had.
using RendererProbe = std::function<std::expected<std::string, std::string>()>;

// The choice given the environment's WEBKIT_DISABLE_COMPOSITING_MODE
// (nullptr when unset) and the probe, which is not run when the variable is
// set.
Choice choose(const char* disable_compositing_mode, const RendererProbe& probe);

}  // namespace app_lib::shell::gtk::acceleration
