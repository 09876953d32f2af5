#pragma once
// Putting a finished file in place so that a crash or a power cut leaves
// either the old file or the whole new one under the name, never an empty
// or short one: the new file's data reaches the disk before the rename, and
// the folder's entry after it.
#include <filesystem>
#include <system_error>

namespace app_lib::common {

// Syncs `from`, renames it over `to` (both in one folder) and syncs that
// folder. On an error before the rename nothing has moved; a failed folder
// sync after it is not reported (the rename itself has happened).
std::error_code rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Syncs a folder's entries (a rename or a new file in it). Best effort.
void sync_folder(const std::filesystem::path& folder);

}  // namespace app_lib::common
