#pragma once
// Small files the application keeps in its data and configuration folders
// (store files, the notification settings, the restart window frame). Any
// of them may have been replaced by something else: a symbolic link, a named
// pipe, a folder, a huge or damaged file. Reading one never blocks and
// never follows a link; writing one goes through a temporary file beside it
// and a rename, so a crash leaves the old content or the new, never a mix;
// a damaged one is kept aside under a new name instead of being lost. Only
// damaged content is a reason to keep a file aside: one that cannot be read
// just now (its permissions, no descriptor or memory left, an I/O error)
// is left where it is, and nothing may be saved over it until it reads.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::common::data_file {

enum class ReadProblem {
  // A link, a named pipe, a folder, a socket or a device: left where it is.
  not_a_file,
  // A regular file whose open or read failed (permission, descriptors,
  // memory, I/O): its content is unknown, so it is left where it is.
  unreadable,
  // A regular file larger than allowed: damaged content.
  too_large,
};

struct ReadError {
  ReadProblem problem;
  std::string text;
};

// The whole content of the regular file at `path`; none when nothing is
// there. Never waits on a pipe and never follows a link.
std::expected<std::optional<std::string>, ReadError> read(const std::filesystem::path& path, std::size_t max_bytes);

// Success when nothing is at `path` or a regular file is; otherwise the
// text that says what is there instead. Does not follow a link.
std::expected<void, std::string> check_regular_or_absent(const std::filesystem::path& path);

// Writes `text` to a new temporary file beside `path` (mode 0600, a name
// no earlier run can have left), syncs it, renames it over `path` and syncs
// the folder. Creates the missing folders with mode 0700. Replaces whatever
// is at `path` (a link is replaced, not followed).
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view text);

// Removes every temporary file of write() for `path`, whichever process
// left it. Call it only where no other writer of that file can be running
// (under the lock that orders its writes, before the first write).
void remove_temporaries(const std::filesystem::path& path);

// Renames the file at `path` to "<name>.corrupt-<UTC time>" in the same
// folder (with "-2", "-3"... when that name is taken; an earlier file kept
// aside is never replaced). The new path.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path);

}  // namespace app_lib::common::data_file
