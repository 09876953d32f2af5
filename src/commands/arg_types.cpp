#include "commands/arg_types.h"

#include <array>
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
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct ScrubOptions"));
  ScrubOptions options;
  const std::array<std::pair<const char*, bool*>, 5> fields = {{
      {"emails", &options.emails},
      {"phones", &options.phones},
      {"urls", &options.urls},
      {"numbers", &options.numbers},
      {"names", &options.names},
  }};
  for (const auto& [key, field] : fields) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    auto flag = common::get_bool(*it);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *field = *flag;
  }
  return options;
}

}  // namespace app_lib::commands
