#pragma once
// Files and folders for this user's eyes only: the data folder and what the
// application keeps in it (the notebook, models, store files). Folders are
// made with mode 0700 and files with 0600 at creation, whatever the process's
// file-creation mask allows, so nothing depends on how the process started.
#include <filesystem>
#include <system_error>

namespace app_lib::common::private_files {

// Creates `dir` and each missing parent with mode 0700; folders that exist
// already keep their mode. Fails when a part of the path is not a folder.
std::error_code create_directories(const std::filesystem::path& dir);

// Creates an empty file with mode 0600 unless something is at `path` already
// (then nothing changes).
std::error_code create_file(const std::filesystem::path& path);

// Takes group and other access away from an existing file or folder; a
// missing path or a symbolic link is left alone.
std::error_code restrict_access(const std::filesystem::path& path);

}  // namespace app_lib::common::private_files
