/*
 * Checks the JSON form of two command arguments and builds their typed values, handing back the
 * first error met as text.
 */
#include "commands/arg_types.h"

#include <utility>

namespace app_lib::commands {

std::expected<RecordingArgs, std::string> RecordingArgs::decode(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct RecordingArgs"));
  auto it = value.find("save_path");
  if (it == value.end()) return std::unexpected(common::missing_field("save_path"));
  auto path = common::get_string(*it);
  if (!path) return std::unexpected(std::move(path.error()));
  return RecordingArgs{std::move(*path)};
}

std::expected<ScrubOptions, std::string> ScrubOptions::decode(const nlohmann::ordered_json& value) {
  // This test comes before the shared reader, so an array or a bare text is refused here and
  // read_scrub_options sees objects only.
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct ScrubOptions"));
  auto options = confidential::read_scrub_options(value);
  if (!options) return std::unexpected(std::move(options.error()));
  return ScrubOptions{*options};
}

}  // namespace app_lib::commands
