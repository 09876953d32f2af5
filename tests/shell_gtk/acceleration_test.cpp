// The window's compositing choice from the OpenGL renderer's name and the
// environment (the real probe runs in the window check, on this machine's
// software renderer).
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/acceleration.h"

namespace app_lib::shell::gtk::acceleration {
namespace {

TEST(Acceleration, SoftwareRenderersTurnCompositingOff) {
  struct Case {
    std::optional<std::string> renderer;
    Policy expected;
  };
  // GL_RENDERER texts as the drivers give them.
  const std::vector<Case> cases = {
      {"llvmpipe (LLVM 21.1.8, 256 bits)", Policy::never},
      {"LLVMPIPE (LLVM 15.0.7, 128 bits)", Policy::never},
      {"softpipe", Policy::never},
      {"Software Rasterizer", Policy::never},
      {"Mesa X11 swrast", Policy::never},
      {"zink Vulkan 1.3(llvmpipe (LLVM 19.1.7, 256 bits) (MESA_LLVMPIPE))", Policy::never},
      {"zink Vulkan 1.3(lavapipe)", Policy::never},
      {"D3D12 (Microsoft Basic Render Driver)", Policy::never},
      {"Apple Software Renderer", Policy::never},
      {"", Policy::never},
      {"   ", Policy::never},
      {std::nullopt, Policy::never},  // no OpenGL at all
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Policy::webkit_default},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 19.1.7, DRM 3.61, 6.12.0)", Policy::webkit_default},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Policy::webkit_default},
      {"virgl (AMD Radeon RX 6600)", Policy::webkit_default},  // a virtual machine's GPU drawn by the host's
      {"SVGA3D; build: RELEASE;  LLVM;", Policy::webkit_default},
      {"D3D12 (NVIDIA GeForce RTX 3060)", Policy::webkit_default},
  };
  for (const auto& c : cases) {
    const auto renderer = c.renderer ? std::optional<std::string_view>(*c.renderer) : std::nullopt;
    EXPECT_EQ(policy_for_renderer(renderer), c.expected) << (c.renderer ? *c.renderer : "(no OpenGL)");
  }
}

TEST(Acceleration, SaysWhichPolicyAndWhy) {
  struct Case {
    const char* variable;  // WEBKIT_DISABLE_COMPOSITING_MODE
    std::expected<std::string, std::string> probed;
    Policy policy;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {nullptr, "llvmpipe (LLVM 21.1.8, 256 bits)", Policy::never,
       "Hardware acceleration: off, OpenGL is drawn in software here (llvmpipe (LLVM 21.1.8, 256 bits))"},
      {nullptr, "Mesa Intel(R) Iris(R) Xe Graphics (TGL GT2)", Policy::webkit_default,
       "Hardware acceleration: WebKit's default, OpenGL runs on Mesa Intel(R) Iris(R) Xe Graphics (TGL GT2)"},
      {nullptr, std::unexpected(std::string("cannot load libEGL.so.1: not found")), Policy::never,
       "Hardware acceleration: off, no OpenGL here (cannot load libEGL.so.1: not found)"},
      // The person's own setting stands, whichever way it points.
      {"1", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Policy::webkit_default,
       "Hardware acceleration: left to WEBKIT_DISABLE_COMPOSITING_MODE=1, set in the environment"},
      {"0", "llvmpipe (LLVM 21.1.8, 256 bits)", Policy::webkit_default,
       "Hardware acceleration: left to WEBKIT_DISABLE_COMPOSITING_MODE=0, set in the environment"},
  };
  for (const auto& c : cases) {
    int probes = 0;
    const auto choice = choose(c.variable, [&] {
      ++probes;
      return c.probed;
    });
    EXPECT_EQ(choice.policy, c.policy) << c.reason;
    EXPECT_EQ(choice.reason, c.reason);
    // The environment decides without a display being asked.
    EXPECT_EQ(probes, c.variable != nullptr ? 0 : 1) << c.reason;
  }
}

// A renderer name is the driver's text: a long one is shortened in the log.
TEST(Acceleration, ShortensALongRendererName) {
  const std::string name = "Vendor GPU " + std::string(400, 'x');
  const auto choice = choose(nullptr, [&] { return std::expected<std::string, std::string>(name); });
  EXPECT_EQ(choice.policy, Policy::webkit_default);
  EXPECT_LT(choice.reason.size(), 260u);
  EXPECT_TRUE(choice.reason.starts_with("Hardware acceleration: WebKit's default, OpenGL runs on Vendor GPU xxx"))
      << choice.reason;
}

}  // namespace
}  // namespace app_lib::shell::gtk::acceleration
