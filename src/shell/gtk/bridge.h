#pragma once
// The bridge between the page and the shell, toolkit-free parts: what a call
// message holds, which names the page may call, how answers and events are
// written for the page. The page side is bridge.js (the host object) and
// bridge_relay.js (the only script that reaches the native handler).
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/commands.h"

namespace app_lib::shell::gtk::bridge {

// The native message handler and the script world it lives in.
inline constexpr std::string_view kHandlerName = "fennelstow";
inline constexpr std::string_view kWorldName = "fennelstow-bridge";

// The shell operations the front end calls besides the application's
// commands; every other "plugin:" operation is refused to the page.
inline constexpr std::array<std::string_view, 4> kPageShellOperations = {
    "plugin:window|is_focused",
    "plugin:store|get",
    "plugin:store|set",
    "plugin:os|platform",
};

struct Call {
  std::string name;
  nlohmann::ordered_json args;  // always an object
};

// A message of the relay: {"id":n,"name":"...","args":"<JSON object text>"}.
std::expected<Call, std::string> parse_call(std::string_view message);

// The refusal text for a name the page may not call; nullopt when the name
// may go on to the command table (which answers unknown names itself).
std::optional<std::string> refusal(std::string_view name);

// The answer as the page side reads it: "r" and the result's JSON text, or
// "e" and the error text.
std::string answer_text(const CommandResult& result);

// The script that hands one event to the page's delivery function. Both the
// name and the payload reach the page as string literals, whatever they hold.
std::string delivery_script(std::string_view event, std::string_view payload_json);

// The refusal of a call from anything but our own pages.
inline constexpr std::string_view kForeignOrigin = "bridge call refused: the page is not part of the application";

// The user scripts: the host object for the page's own world, and the relay
// for the bridge's world.
std::string_view page_script();
std::string_view relay_script();

}  // namespace app_lib::shell::gtk::bridge
