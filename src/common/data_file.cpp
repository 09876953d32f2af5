#include "common/data_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <format>
#include <new>
#include <system_error>
#include <utility>

#include "common/durable_rename.h"
#include "common/private_files.h"
#include "confidential_security/unique_fd.h"

namespace app_lib::common::data_file {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

using Fd = confidential_security::UniqueFd;

std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::string not_a_file_text(const fs::path& path, mode_t mode) {
  return std::format("{} is {}, not a regular file; it is left alone", path.string(), kind_of(mode));
}

// Nothing is known of the content of a file that failed to open or read,
// so nothing says it is damaged.
ReadError unreadable(const fs::path& path, int error) {
  return ReadError{ReadProblem::unreadable,
                   std::format("Failed to read {}: {}; it is left alone", path.string(), errno_text(error))};
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temp_prefix(const fs::path& path) { return std::format(".{}.tmp-", path.filename().string()); }

// The process id alone repeats across restarts in a container, where every
// start gets the same one; the random part does not.
fs::path temp_name(const fs::path& path) {
  std::uint64_t random = 0;
  ::arc4random_buf(&random, sizeof random);
  return path.parent_path() / std::format("{}{}-{:016x}", temp_prefix(path), ::getpid(), random);
}

}  // namespace

std::expected<std::optional<std::string>, ReadError> read(const fs::path& path, std::size_t max_bytes) {
  // The link or pipe is refused before it is opened: opening a device can
  // have effects of its own.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(unreadable(path, errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError{ReadProblem::not_a_file, not_a_file_text(path, info.st_mode)});

  // Non-blocking and not following links, for whatever replaced the file
  // since the look above.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    if (error == ELOOP) return std::unexpected(ReadError{ReadProblem::not_a_file, not_a_file_text(path, S_IFLNK)});
    return std::unexpected(unreadable(path, error));
  }
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(unreadable(path, errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError{ReadProblem::not_a_file, not_a_file_text(path, info.st_mode)});
  const auto too_large = [&] {
    return std::unexpected(
        ReadError{ReadProblem::too_large, std::format("{} is larger than {} bytes", path.string(), max_bytes)});
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();

  std::string text;
  try {
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(unreadable(path, errno));
      }
      // It may grow while it is read.
      if (text.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
      text.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory says nothing about the file.
    return std::unexpected(unreadable(path, ENOMEM));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> check_regular_or_absent(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::format("Failed to look at {}: {}", path.string(), errno_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_file_text(path, info.st_mode));
  return {};
}

std::expected<void, std::string> write(const fs::path& path, std::string_view text) {
  const fs::path folder = path.parent_path();
  if (std::error_code ec = private_files::create_directories(folder)) {
    return std::unexpected(std::format("Failed to create folder {}: {}", folder.string(), ec.message()));
  }
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    temp = temp_name(path);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (raw < 0) return std::unexpected(std::format("Failed to create {}: {}", temp.string(), errno_text(errno)));
  Fd fd(raw);
  auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
    const int error = errno;
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(temp.c_str());
    return std::unexpected(std::format("Failed to {} {}: {}", what, path.string(), errno_text(error)));
  };
  if (!write_all(fd.get(), text)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) return fail("write");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace");
  // The rename itself is durable only once the folder is.
  sync_folder(folder);
  return {};
}

void remove_temporaries(const fs::path& path) {
  const std::string prefix = temp_prefix(path);
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // A link is removed, never followed; a folder of that name is not ours.
    (void)::unlink(it->path().c_str());
  }
}

std::expected<fs::path, std::string> set_aside(const fs::path& path) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string base = std::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", path.filename().string(), now);
  for (int n = 1; n <= 1000; ++n) {
    const fs::path target = path.parent_path() / (n == 1 ? base : std::format("{}-{}", base, n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(path.parent_path());
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(std::format("Failed to keep {} aside: {}", path.string(), errno_text(errno)));
    }
    // A file system without no-replace renames: a hard link fails the same
    // way on a taken name.
    if (::link(path.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::format("Failed to keep {} aside: {}", path.string(), errno_text(errno)));
    }
    ::unlink(path.c_str());
    sync_folder(path.parent_path());
    return target;
  }
  return std::unexpected(std::format("Failed to keep {} aside: too many files kept aside already", path.string()));
}

}  // namespace app_lib::common::data_file
