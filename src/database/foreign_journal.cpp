#include "database/foreign_journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <format>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/data_file.h"
#include "common/log.h"
#include "database/sqlite.h"

namespace app_lib::database {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::database::manager";
constexpr int kSqliteCorrupt = 11;
constexpr std::size_t kWalHeaderSize = 32;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

OpenError cannot_check(const fs::path& wal, std::string_view why) {
  return OpenError(OpenError::Kind::refused,
                   std::format("Could not check {} before opening the notebook: {}", wal.string(), why));
}

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t little_endian(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[0]};
}

// A log header SQLite accepts: its magic (whose low bit gives the byte order
// of the checksum words), format version 3007000, a page size SQLite can
// have, and the header's own checksum over its first 24 bytes. SQLite
// ignores a log without one (and removes it), so such a file is no log of
// this notebook.
bool is_wal_header(const std::array<unsigned char, kWalHeaderSize>& h) {
  const std::uint32_t magic = big_endian(h.data());
  if (magic != 0x377f0682 && magic != 0x377f0683) return false;
  if (big_endian(h.data() + 4) != 3007000) return false;
  std::uint32_t page = big_endian(h.data() + 8);
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
  const bool big = (magic & 1) != 0;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (std::size_t i = 0; i < 24; i += 8) {
    s1 += (big ? big_endian(&h[i]) : little_endian(&h[i])) + s2;
    s2 += (big ? big_endian(&h[i + 4]) : little_endian(&h[i + 4])) + s1;
  }
  return s1 == big_endian(h.data() + 24) && s2 == big_endian(h.data() + 28);
}

std::expected<bool, std::string> has_wal_header(const fs::path& wal) {
  Fd fd(::open(wal.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::array<unsigned char, kWalHeaderSize> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return is_wal_header(header);
}

// A folder of this user's beside the notebook (the same file system, so the
// copy costs what the notebook's own space allows), removed on every path.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> create(const fs::path& beside) {
    std::string name = (beside / ".notebook-journal-check-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno_text(errno));
    return ScratchFolder(fs::path(name));
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Byte for byte into a new file of mode 0600; never through a link or a pipe.
std::expected<void, std::string> copy_bytes(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(std::format("{}: {}", from.string(), errno_text(errno)));
  struct stat info{};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(std::format("{}: {}", from.string(), errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::format("{} is not a regular file", from.string()));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(std::format("{}: {}", to.string(), errno_text(errno)));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::format("{}: {}", from.string(), errno_text(errno)));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(std::format("{}: {}", to.string(), errno_text(errno)));
      done += w;
    }
  }
}

// What a keyed look at a notebook found. SQLite's answers about the content
// (not a database, corrupt) fill it; any other failure (input/output, memory,
// space, a lock) is the look's own error, since it says nothing of the file.
struct Look {
  bool opens = false;                 // its first page authenticates and decrypts under the key
  std::set<std::string> page_errors;  // cipher_integrity_check's rows
  bool structure_ok = false;          // quick_check answered "ok"

  bool clean() const { return opens && page_errors.empty() && structure_ok; }
};

bool about_content(const SqlError& error) {
  return error.primary_code() == kSqliteNotADatabase || error.primary_code() == kSqliteCorrupt;
}

SqlError last_error_of(const Connection& connection) {
  return connection.last_error().value_or(SqlError{1, "unknown error"});
}

// Rows of a one-column pragma; nullopt when it failed on the content.
std::expected<std::optional<std::vector<std::string>>, SqlError> pragma_rows(Connection& connection,
                                                                           std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) {
    SqlError error = last_error_of(connection);
    if (about_content(error)) return std::optional<std::vector<std::string>>();
    return std::unexpected(std::move(error));
  }
  std::vector<std::string> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      SqlError error = last_error_of(connection);
      if (about_content(error)) return std::optional<std::vector<std::string>>();
      return std::unexpected(std::move(error));
    }
    if (!*row) return std::optional<std::vector<std::string>>(std::move(rows));
    rows.push_back(stmt->column_text(0).value_or(""));
  }
}

std::expected<Look, SqlError> look_at(Connection& connection, bool checkpoint) {
  Look look;
  if (auto read = connection.execute("SELECT count(*) FROM sqlite_master"); !read) {
    SqlError error = last_error_of(connection);
    if (about_content(error)) return look;
    return std::unexpected(std::move(error));
  }
  look.opens = true;
  if (checkpoint) {
    // Every page the log holds goes into the copy's file, where the page
    // check below reads them.
    auto stmt = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return std::unexpected(last_error_of(connection));
    auto row = stmt->step();
    if (!row) {
      SqlError error = last_error_of(connection);
      if (about_content(error)) return look;
      return std::unexpected(std::move(error));
    }
    if (*row && (stmt->column_int64(0) != 0 || stmt->column_int64(1) != stmt->column_int64(2))) {
      return std::unexpected(SqlError{5, "the checkpoint of the copy did not complete"});
    }
  }
  auto pages = pragma_rows(connection, "PRAGMA cipher_integrity_check");
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (!*pages) {
    look.page_errors.insert("the page check failed");
  } else {
    look.page_errors.insert((*pages)->begin(), (*pages)->end());
  }
  auto structure = pragma_rows(connection, "PRAGMA quick_check");
  if (!structure) return std::unexpected(std::move(structure.error()));
  look.structure_ok = *structure && (*structure)->size() == 1 && (*structure)->front() == "ok";
  return look;
}

enum class Verdict { own, foreign };

std::expected<Verdict, OpenError> judge(const fs::path& notebook, const fs::path& wal, std::span<const std::byte> key) {
  auto header = has_wal_header(wal);
  if (!header) return std::unexpected(cannot_check(wal, header.error()));
  if (!*header) return Verdict::foreign;
  std::error_code ec;
  const auto size = fs::file_size(notebook, ec);
  if (ec) return std::unexpected(cannot_check(wal, ec.message()));
  // SQLite deletes the log of an empty database; nothing in it can be this
  // notebook's, which has no salt yet to key its pages.
  if (size == 0) return Verdict::foreign;

  auto scratch = ScratchFolder::create(notebook.parent_path());
  if (!scratch) return std::unexpected(cannot_check(wal, scratch.error()));
  const fs::path copy = scratch->path() / "notebook";
  if (auto copied = copy_bytes(notebook, copy); !copied) return std::unexpected(cannot_check(wal, copied.error()));
  if (auto copied = copy_bytes(wal, fs::path(copy).concat("-wal")); !copied) {
    return std::unexpected(cannot_check(wal, copied.error()));
  }

  const auto look_with = [&](auto open, bool checkpoint) -> std::expected<Look, SqlError> {
    auto connection = open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return look_at(**connection, checkpoint);
  };
  auto with_log = look_with([&] { return Connection::open_keyed(copy, key); }, true);
  if (!with_log) return std::unexpected(cannot_check(wal, with_log.error().text()));
  if (with_log->clean()) return Verdict::own;

  auto alone = look_with([&] { return Connection::open_keyed_as_is(notebook, key); }, false);
  if (!alone) return std::unexpected(cannot_check(wal, alone.error().text()));
  if (!alone->opens && !with_log->opens) {
    // The key opens neither: a wrong passphrase, answered as the real open
    // would, with the log left where it is.
    return std::unexpected(OpenError(OpenError::Kind::sqlite, "file is not a database", kSqliteNotADatabase));
  }
  if (!alone->opens) {
    return std::unexpected(
        OpenError(OpenError::Kind::refused, std::format("{} is damaged; {} was left beside it", notebook.string(),
                                                        wal.string())));
  }
  if (!with_log->opens) return Verdict::foreign;
  const bool more_pages_fail = !std::ranges::includes(alone->page_errors, with_log->page_errors);
  const bool structure_broken = alone->structure_ok && !with_log->structure_ok;
  return more_pages_fail || structure_broken ? Verdict::foreign : Verdict::own;
}

}  // namespace

std::expected<void, OpenError> keep_foreign_wal_aside(const fs::path& notebook, std::span<const std::byte> key) {
  const fs::path wal = fs::path(notebook).concat("-wal");
  const fs::path shm = fs::path(notebook).concat("-shm");
  struct stat info{};
  if (::lstat(wal.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(cannot_check(wal, errno_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(cannot_check(wal, "it is not a regular file"));
  // An empty log holds nothing to replay.
  if (info.st_size == 0) return {};

  auto verdict = judge(notebook, wal, key);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict == Verdict::own) return {};

  auto kept = common::data_file::set_aside(wal);
  if (!kept) return std::unexpected(OpenError(OpenError::Kind::refused, std::move(kept.error())));
  common::log::warn(kTarget, "{} is not this notebook's journal; kept it as {}, and the notebook opens without it",
                    wal.string(), kept->string());
  // The index of that log only: SQLite would rebuild it, but it is kept too.
  if (::lstat(shm.c_str(), &info) == 0) {
    if (auto index = common::data_file::set_aside(shm)) {
      common::log::warn(kTarget, "kept its index {} as {}", shm.string(), index->string());
    } else {
      common::log::warn(kTarget, "{}", index.error());
    }
  }
  return {};
}

}  // namespace app_lib::database
