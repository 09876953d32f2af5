#pragma once
// What the notebook file's bytes alone say before any key is tried: a file
// that cannot be a notebook under any passphrase is damaged, not locked.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::database {

// Every notebook page has this size (SQLCipher's default, which the
// application never changes).
inline constexpr std::size_t kNotebookPageSize = 4096;

// Why the regular file at `path` cannot be a notebook: it is shorter than
// one page, or its first page is all zeros (a notebook starts with its random
// salt), or it cannot be read. None for an empty file (it becomes the
// notebook), a missing one, or one that may be a notebook. Never follows a
// link and never waits on a pipe.
std::optional<std::string> notebook_file_problem(const std::filesystem::path& path);

}  // namespace app_lib::database
