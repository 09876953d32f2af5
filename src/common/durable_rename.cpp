/*
 * Both functions open a path only to get a descriptor for fsync. The rename runs once the data
 * sync has succeeded, and the folder sync follows it.
 */
#include "common/durable_rename.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace app_lib::common {

namespace {

int open_retrying(const char* path, int flags) {
  int fd;
  while ((fd = ::open(path, flags)) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which here means the current folder.
  const int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::error_code rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int fd = open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  const int synced = ::fsync(fd);
  // close may overwrite errno, so the sync's error is kept first.
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0) return {sync_error, std::generic_category()};
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return ec;
  sync_folder(to.parent_path());
  return {};
}

}  // namespace app_lib::common
