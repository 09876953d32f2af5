/*
 * Translates between the page's text and the shell's typed calls. An incoming message goes through
 * parse_call, which checks only its shape; whether the name may be called is a separate question,
 * put to refusal. On the way out, answer_text writes a command's result and delivery_script writes
 * an event as a script to run. The functions keep no state between calls.
 */
#include "shell/gtk/bridge.h"

#include <algorithm>
#include <format>

#include "common/json.h"

namespace app_lib::shell::gtk::bridge {

namespace {

// The scripts are compiled in from their own files so that they stay
// readable JavaScript.
constexpr char kPageScript[] = {
#embed "bridge.js"
    , '\0'};
constexpr char kRelayScript[] = {
#embed "bridge_relay.js"
    , '\0'};

bool command_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string invalid(std::string_view why) { return std::format("invalid bridge call: {}", why); }

}  // namespace

std::expected<Call, std::string> parse_call(std::string_view message) {
  auto envelope = common::parse_strict(message);
  if (!envelope) return std::unexpected(invalid(envelope.error()));
  if (!envelope->is_object()) return std::unexpected(invalid("the message is not an object"));
  auto name = envelope->find("name");
  if (name == envelope->end() || !name->is_string()) return std::unexpected(invalid("the name is missing"));
  auto args_text = envelope->find("args");
  if (args_text == envelope->end() || !args_text->is_string()) {
    return std::unexpected(invalid("the arguments are missing"));
  }
  // The arguments arrive as JSON text inside a JSON string, so they need a second parse; the
  // object check below is what keeps Call::args an object.
  auto args = common::parse_strict(args_text->get_ref<const std::string&>());
  if (!args) return std::unexpected(invalid(args.error()));
  if (!args->is_object()) return std::unexpected(invalid("the arguments are not an object"));
  return Call{name->get<std::string>(), std::move(*args)};
}

// The list comes first because its names hold ':' and '|', which the character test rejects.
// "plugin:store|get" passes by the list, another "plugin:" name fails at its colon, and
// "open_file" goes on. The empty name needs its own test, since all_of is true for an empty range.
std::optional<std::string> refusal(std::string_view name) {
  if (std::ranges::find(kPageShellOperations, name) != kPageShellOperations.end()) return std::nullopt;
  if (name.empty() || !std::ranges::all_of(name, command_name_character)) return errors::not_allowed(name);
  return std::nullopt;
}

std::string answer_text(const CommandResult& result) {
  if (result) return "r" + result_text(*result);
  return "e" + result.error();
}

std::string delivery_script(std::string_view event, std::string_view payload_json) {
  // Dumping a string yields a quoted, escaped literal. The payload {"a":1} becomes "{\"a\":1}",
  // which JSON.parse in the page turns back into an object. If the page has not defined its
  // delivery function, the script does nothing and the event is lost.
  const auto name = common::dump_compact(nlohmann::ordered_json(std::string(event)));
  const auto payload = common::dump_compact(nlohmann::ordered_json(std::string(payload_json)));
  return std::format(
      "(function(d,n,p){{if(typeof d===\"function\")d(n,JSON.parse(p));}})(window.__fennelstowDeliver,{},{});", name,
      payload);
}

// The view leaves out the '\0' that ends the array.
std::string_view page_script() { return {kPageScript, sizeof kPageScript - 1}; }
std::string_view relay_script() { return {kRelayScript, sizeof kRelayScript - 1}; }

}  // namespace app_lib::shell::gtk::bridge
