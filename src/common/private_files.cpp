/*
 * Creates folders and files that group and others cannot reach, and narrows the mode of existing
 * ones, with direct POSIX calls. The functions share no state. Each reports failure as errno in
 * the generic category, and an empty code means success, which includes finding nothing to do.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace app_lib::common::private_files {

namespace {

std::error_code os_error(int error) { return {error, std::generic_category()}; }

}  // namespace

std::error_code create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The missing folders, deepest first.
  std::vector<std::filesystem::path> missing;
  // stat follows links, so a link to a folder ends the walk as a folder does. With only "/a"
  // present, "/a/b/c" collects "/a/b/c" then "/a/b", and the second loop makes them in reverse.
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_error(errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    // Made meanwhile by someone else: fine if it is a folder.
    if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return os_error(error);
  }
  return {};
}

std::error_code create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? std::error_code{} : os_error(errno);
  ::close(fd);
  return {};
}

std::error_code restrict_access(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? std::error_code{} : os_error(errno);
  // 077 covers the group and other bits: 0600 returns here, while 0644 goes on and becomes 0600
  // under the 07700 mask.
  if (S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0) return {};
  // Not following a link that replaced the file meanwhile (that fails).
  if (::fchmodat(AT_FDCWD, path.c_str(), info.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  return {};
}

}  // namespace app_lib::common::private_files
