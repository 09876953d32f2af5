#pragma once
// Starting helper programs (a browser opener, a terminal, a settings panel):
// always by absolute path, never through a shell, with nothing inherited but
// /dev/null on the standard descriptors and default signal handling.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::common::process {

inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// "<strerror> (os error N)".
std::string os_error(int error);

// The executable regular file `name` in the first absolute folder of
// `search_path` that has one; names with a slash are refused.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path);
// The same over $PATH (or the default search path when it is unset).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Starts argv (argv[0] absolute) in a session of its own; the caller reaps it.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv);
// Reaps a child on a background thread, so it never lingers as a zombie.
void reap_in_background(pid_t child);
// spawn + reap_in_background.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace app_lib::common::process
