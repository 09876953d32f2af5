#pragma once
// The application's fixed identity and its one window, as compiled in.
#include <cstdint>
#include <string>

#include "common/version.h"

namespace app_lib::shell {

// The exit status that means "start again": exit handling lets it through
// and the process replaces itself after the loop ends.
inline constexpr int kRestartExitCode = 2147483647;

struct Rgba {
  std::uint8_t red = 255;
  std::uint8_t green = 255;
  std::uint8_t blue = 255;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Fennelstow";
  double width = 960;
  double height = 640;
  double min_width = 900;
  double min_height = 560;
  bool visible = false;  // shown by start-up code once ready
  bool resizable = true;
  Rgba background{250, 252, 254, 255};  // #FAFCFE, before the page paints
  bool force_light_theme = true;
};

struct AppConfig {
  std::string product_name = "Fennelstow";
  std::string executable_name = "fennelstow";
  std::string identifier = "com.fennelstow.app";
  std::string version = std::string(common::kAppVersion);
  std::string description = "Meeting notes without the recording";
  WindowConfig main_window;
};

inline AppConfig default_config() { return AppConfig{}; }

}  // namespace app_lib::shell
