/*
 * Opens a path and judges from the file's type, size and first page whether it could be a
 * notebook, returning a reason when it could not and nothing otherwise. The checks share one
 * descriptor, so type, size and bytes belong to the same file even if the path is replaced
 * meanwhile.
 */
#include "database/notebook_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <format>
#include <system_error>

namespace app_lib::database {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::optional<std::string> notebook_file_problem(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open return at once on a pipe without a writer, which S_ISREG then
  // rejects. With O_NOFOLLOW a link as the last path component fails here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::format("{} cannot be read: {}", path.string(), errno_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::format("{} cannot be read: {}", path.string(), errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::format("{} is not a regular file", path.string());
  if (info.st_size == 0) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) < kNotebookPageSize) {
    return std::format("{} is {} bytes long, shorter than one notebook page", path.string(), info.st_size);
  }

  std::array<unsigned char, kNotebookPageSize> page{};
  std::size_t got = 0;
  // A read may return less than was asked: after 1000 bytes, the next pass asks for the remaining
  // 3096.
  while (got < page.size()) {
    const ssize_t n = ::read(fd, page.data() + got, page.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::format("{} cannot be read: {}", path.string(), errno_text(errno));
    if (n == 0) return std::format("{} ended while its first page was read", path.string());
    got += static_cast<std::size_t>(n);
  }
  if (std::ranges::all_of(page, [](unsigned char b) { return b == 0; })) {
    return std::format("{} begins with a page of zeros", path.string());
  }
  return std::nullopt;
}

}  // namespace app_lib::database
