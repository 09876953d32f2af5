/*
 * Unpacks a tar archive into a folder and replaces an installed folder with the result. install
 * builds the new tree in a staging folder beside the old one, has extract fill and sync it, and
 * then exchanges the two names in one system call. extract walks the archive block by block,
 * checks each header before using it, writes files and folders as they come and holds symbolic
 * links back until the end. Errors travel up as text, and until the exchange succeeds install
 * answers a failure by deleting the staging folder.
 */
#include "updates/package.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace app_lib::updates::package {

namespace fs = std::filesystem;

namespace {

// Tar headers take one block of this size, and entry data is padded to a multiple of it.
constexpr std::size_t kBlock = 512;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Tar text fields end at a NUL only when they are shorter than their slot, so a name filling all
// 100 bytes has no terminator and the search must stop at the length.
std::string field(std::span<const unsigned char> header, std::size_t offset, std::size_t length) {
  const auto* begin = reinterpret_cast<const char*>(header.data() + offset);
  const std::size_t used = std::find(begin, begin + length, '\0') - begin;
  return std::string(begin, used);
}

// Leading spaces and NULs are skipped, and the first one after a digit ends the number: "0000644"
// and a NUL give 420. A field with no digits at all reads as 0.
std::expected<std::uint64_t, std::string> octal(std::span<const unsigned char> header, std::size_t offset,
                                                std::size_t length, std::string_view what) {
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = header[offset + i];
    if (c == '\0' || c == ' ') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return fail(std::format("the update package has an invalid {} field", what));
    // Above this bound the multiplication by 8 would overflow. At the bound the product still
    // leaves room for a digit of 7.
    if (value > (UINT64_MAX >> 3)) return fail(std::format("the update package has an invalid {} field", what));
    value = value * 8 + (c - '0');
    digits = true;
  }
  return value;
}

bool checksum_ok(std::span<const unsigned char> header) {
  auto stored = octal(header, 148, 8, "checksum");
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The tar checksum is taken with its own eight bytes counted as spaces, so they add 8 * 32 = 256
  // whatever they hold.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == *stored;
}

// The entry's name as a relative path of plain components, or an error.
std::expected<fs::path, std::string> safe_relative(std::string_view name) {
  if (name.empty()) return fail("the update package has an entry without a name");
  if (name.starts_with('/')) return fail(std::format("the update package has an absolute entry {:?}", name));
  if (name.find('\0') != std::string_view::npos) return fail("the update package has an entry name with a NUL byte");
  fs::path out;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last slash is looked at too. Empty and "."
  // pieces vanish: "./a//b/" becomes "a/b", and "./" becomes the empty path, which stands for the
  // root itself.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return fail(std::format("the update package has an entry leaving its folder {:?}", name));
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// Whether a link at `link` (relative to the root) pointing at `target` stays inside.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // The stack holds the folders between the root and the current point, starting at the link's own
  // folder. For a link "lib/a/x", the target "../b" ends at lib/b and passes, while "../../../etc"
  // pops lib and a and then finds the stack empty, so it is refused.
  std::vector<std::string> stack;
  for (const auto& part : link.parent_path()) stack.push_back(part.string());
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> sync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::format("could not open {} to sync it: {}", path.string(), std::strerror(errno)));
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the result of fsync is kept first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(std::format("could not sync {}: {}", path.string(), std::strerror(saved)));
  return {};
}

// Creates the missing folders of `relative` one by one below `root`; an empty path creates
// nothing.
std::expected<void, std::string> make_dirs(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    struct stat st{};
    // lstat does not follow links, so a symbolic link in the path counts as something other than a
    // folder and stops the extraction.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(std::format("the update package puts a folder over a file at {:?}", relative.string()));
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0) {
      return fail(std::format("could not create folder {}: {}", at.string(), std::strerror(errno)));
    }
  }
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::span<const unsigned char> data, unsigned mode) {
  // O_EXCL makes a second entry with the same name an error instead of overwriting the first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(std::format("could not create {}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is repeated from the same position; a short write only advances `done`,
    // and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      return fail(std::format("could not write {}: {}", path.string(), std::strerror(saved)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode; the package's bits (without
  // set-id and sticky bits) are what the new version expects.
  ::fchmod(fd, mode);
  // The contents have to reach the disk before the swap, or a crash after it could leave the new
  // folder with incomplete files.
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(std::format("could not sync {}: {}", path.string(), std::strerror(saved)));
  return {};
}

// A symbolic link waiting to be created: `at` is relative to the extraction root, `target` is the
// text stored in the archive.
struct Link {
  fs::path at;
  std::string target;
};

}  // namespace

std::expected<void, std::string> extract(std::span<const unsigned char> archive, const fs::path& into) {
  std::vector<Link> links;
  // The empty path stands for `into` itself, so the root is synced even if the archive has no
  // entry for it.
  std::vector<fs::path> folders{fs::path()};
  std::optional<std::string> long_name;
  std::size_t offset = 0;
  bool ended = false;
  while (offset + kBlock <= archive.size()) {
    const auto header = archive.subspan(offset, kBlock);
    // An all-zero block marks the end of a tar archive. It must be tested before the checksum,
    // since its stored sum of 0 would not match the 256 computed for it.
    if (std::all_of(header.begin(), header.end(), [](unsigned char c) { return c == 0; })) {
      ended = true;
      break;
    }
    if (!checksum_ok(header)) return fail("the update package has a damaged entry header");
    auto size = octal(header, 124, 12, "size");
    if (!size) return std::unexpected(size.error());
    auto mode = octal(header, 100, 8, "mode");
    if (!mode) return std::unexpected(mode.error());
    const unsigned char type = header[156];
    offset += kBlock;
    // The loop condition guarantees that offset is within the archive after the header, so this
    // subtraction cannot wrap.
    if (*size > archive.size() - offset) return fail("the update package ends inside an entry");
    const auto data = archive.subspan(offset, static_cast<std::size_t>(*size));
    // Rounds up to whole blocks: 700 bytes of data advance by 1024, 512 by 512 and 0 by 0.
    offset += static_cast<std::size_t>((*size + kBlock - 1) / kBlock * kBlock);
    // If the padding of the last entry is cut short, the loop stops here without an end block and
    // the archive is refused as incomplete.
    if (offset > archive.size()) offset = archive.size();

    if (type == 'L') {  // GNU long name for the next entry
      if (*size > 4096) return fail("the update package has an entry name that is too long");
      long_name = std::string(reinterpret_cast<const char*>(data.data()), data.size());
      if (auto nul = long_name->find('\0'); nul != std::string::npos) long_name->resize(nul);
      continue;
    }
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = field(header, 0, 100);
      // The POSIX magic is "ustar" and a NUL. The GNU form has a space in the sixth byte, so it
      // compares unequal and its header bytes at 345 are not taken for a name prefix.
      const std::string magic = field(header, 257, 6);
      const std::string prefix = field(header, 345, 155);
      if (magic == "ustar" && !prefix.empty()) name = prefix + "/" + name;
    }
    auto relative = safe_relative(name);
    if (!relative) return std::unexpected(relative.error());
    // Keeps the read, write and execute bits and drops set-id and sticky bits.
    const unsigned perms = static_cast<unsigned>(*mode) & 0777;
    switch (type) {
      case '0':
      case '\0':
      case '7': {
        if (relative->empty()) return fail(std::format("the update package has a file entry without a name {:?}", name));
        // An archive may list a file without listing its folder first, so the parents are created
        // on demand.
        if (auto made = make_dirs(into, relative->parent_path()); !made) return made;
        if (auto written = write_file(into / *relative, data, perms | 0600); !written) return written;
        break;
      }
      case '5':
        if (auto made = make_dirs(into, *relative); !made) return made;
        // The owner gets full access, which later entries in this folder need, and write access
        // for group and others is removed: 0777 becomes 0755 and 0600 becomes 0700. The root is
        // skipped because install sets its mode.
        if (!relative->empty()) ::chmod((into / *relative).c_str(), (perms | 0700) & 0755);
        folders.push_back(*relative);
        break;
      case '2': {
        const std::string target = long_name ? *long_name : field(header, 157, 100);
        if (relative->empty() || !link_stays_inside(*relative, target)) {
          return fail(std::format("the update package has a link leaving its folder {:?} -> {:?}", name, target));
        }
        links.push_back({*relative, target});
        break;
      }
      case '1':
        return fail(std::format("the update package has a hard link {:?}", name));
      case '3':
      case '4':
        return fail(std::format("the update package has a device file {:?}", name));
      case '6':
        return fail(std::format("the update package has a FIFO {:?}", name));
      // Pax headers, types 'x' and 'g', end up here too, so they stop the extraction instead of
      // being skipped.
      default:
        return fail(std::format("the update package has an entry of unsupported type '{}' {:?}",
                                static_cast<char>(type), name));
    }
  }
  // Running out of data without a zero block means the archive was cut off, even if each entry
  // seen so far was whole.
  if (!ended) return fail("the update package is not a complete tar archive");
  // Links last: no entry is ever written through one.
  for (const auto& link : links) {
    if (auto made = make_dirs(into, link.at.parent_path()); !made) return made;
    if (::symlink(link.target.c_str(), (into / link.at).c_str()) != 0) {
      return fail(std::format("could not create link {}: {}", link.at.string(), std::strerror(errno)));
    }
  }
  // Goes backwards so that folders listed after their parents are synced before them, and the
  // root, first in the list, comes last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto synced = sync_path(into / *it, true); !synced) return synced;
  }
  return {};
}

// Being a sibling of the install folder keeps the staging folder in the same parent, as the rename
// cannot cross file systems.
fs::path staging_folder(const fs::path& install_root) {
  return install_root.parent_path() / ("." + install_root.filename().string() + ".update-staging");
}

std::expected<void, std::string> install(std::span<const unsigned char> archive, const fs::path& install_root,
                                         const InstallOptions& options) {
  const fs::path root = install_root.lexically_normal();
  // A trailing slash survives normalisation and leaves an empty file name, so "/opt/app/" is
  // refused while "/opt/app" is accepted. The staging name is built from that file name.
  if (!root.is_absolute() || root.filename().empty()) {
    return fail(std::format("the install folder must be an absolute path: {}", install_root.string()));
  }
  struct stat st{};
  // lstat is used so that an install folder that is itself a symbolic link is refused; the
  // exchange would swap the link and not the folder behind it.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::format("the install folder {} is not a folder", root.string()));
  }
  const fs::path staging = staging_folder(root);
  std::error_code ec;
  // A missing staging folder is not an error for remove_all, so a first install passes here as
  // well.
  fs::remove_all(staging, ec);
  if (ec) return fail(std::format("could not clear {}: {}", staging.string(), ec.message()));
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return fail(std::format("could not create {}: {}", staging.string(), std::strerror(errno)));
  }
  // For failures between creating the staging folder and the swap. It must not be used after the
  // swap, when the staging name holds the old version.
  const auto abandon = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(std::move(text));
  };
  if (auto extracted = extract(archive, staging); !extracted) return abandon(extracted.error());
  if (!options.required_file.empty()) {
    struct stat file{};
    // The required file must be a regular file; a symbolic link of that name does not count.
    if (::lstat((staging / options.required_file).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
      return abandon(std::format("the update package does not hold {:?}", options.required_file));
    }
  }
  ::chmod(staging.c_str(), st.st_mode & 07777);
  // Makes the staging folder's own entry in the parent durable before it is exchanged.
  if (auto synced = sync_path(root.parent_path(), true); !synced) return abandon(synced.error());
  if (options.before_swap) options.before_swap();
  // RENAME_EXCHANGE needs both names to exist and swaps them atomically, so the install path
  // always names a whole folder. Both paths are absolute, so AT_FDCWD has no effect.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    return abandon(std::format("could not swap in the new version: {}", std::strerror(errno)));
  }
  (void)sync_path(root.parent_path(), true);
  // The old version now sits in the staging folder; leaving it behind on a
  // failure here is harmless (the next install clears it).
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace app_lib::updates::package
