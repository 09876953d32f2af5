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
#include "confidential_security/unique_fd.h"
#include "common/log.h"
#include "database/sqlite.h"

namespace app_lib::database {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::database::manager";
constexpr int kSqliteCorrupt = 11;
constexpr std::size_t kWalHeaderSize = 32;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

using Fd = confidential_security::UniqueFd;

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

// The first bytes of a journal file, as many as there are up to `count`.
std::expected<std::string, std::string> read_head(const fs::path& path, std::size_t count) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd.get(), head.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// What a journal's first bytes say before anything is replayed.
enum class Head {
  replays,  // SQLite would replay it: judged on a copy
  inert,    // SQLite leaves it alone and replays nothing
  garbage,  // SQLite would replay nothing and then delete it
};

Head wal_head(const std::string& head) {
  if (head.size() < kWalHeaderSize) return Head::garbage;
  std::array<unsigned char, kWalHeaderSize> h{};
  std::copy_n(head.begin(), kWalHeaderSize, h.begin());
  return is_wal_header(h) ? Head::replays : Head::garbage;
}

// A rollback journal whose first byte is zero is no hot journal (SQLite
// zeroes it to end a transaction); one that starts with anything else is
// played back, and one without the journal magic replays nothing.
Head rollback_head(const std::string& head) {
  static constexpr unsigned char kMagic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  if (head.empty() || head[0] == '\0') return Head::inert;
  if (head.size() < sizeof kMagic) return Head::garbage;
  for (std::size_t i = 0; i < sizeof kMagic; ++i) {
    if (static_cast<unsigned char>(head[i]) != kMagic[i]) return Head::garbage;
  }
  return Head::replays;
}

// The journals SQLite replays, in the order they are judged.
struct JournalKind {
  std::string_view suffix;
  std::string_view index_suffix;  // a companion kept aside with it, or empty
  std::size_t head_size;
  Head (*head)(const std::string&);
  bool write_ahead;  // a log that a checkpoint merges, not a journal played back on the first read
};

constexpr JournalKind kJournals[] = {
    {"-journal", "", 8, rollback_head, false},
    {"-wal", "-shm", kWalHeaderSize, wal_head, true},
};

constexpr std::string_view kScratchPrefix = ".notebook-journal-check-";

// A folder of this user's beside the notebook (the same file system, so the
// copy costs what the notebook's own space allows), removed on every path.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> create(const fs::path& beside) {
    std::string name = (beside / std::format("{}XXXXXX", kScratchPrefix)).string();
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

// The scratch folders of a check that a crash or a kill cut short: each
// holds a copy of the notebook, which is not left lying about.
void remove_stale_scratch_folders(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!it->path().filename().string().starts_with(kScratchPrefix)) continue;
    std::error_code ignored;
    // A link or a file of that name is not one of them: left alone.
    if (it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
    fs::remove_all(it->path(), ignored);
  }
}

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

enum class Verdict { own, foreign, inert };

std::expected<Verdict, OpenError> judge(const fs::path& notebook, const fs::path& journal, const JournalKind& kind,
                                        std::span<const std::byte> key) {
  auto head = read_head(journal, kind.head_size);
  if (!head) return std::unexpected(cannot_check(journal, head.error()));
  switch (kind.head(*head)) {
    case Head::inert: return Verdict::inert;
    case Head::garbage: return Verdict::foreign;
    case Head::replays: break;
  }
  std::error_code ec;
  const auto size = fs::file_size(notebook, ec);
  if (ec) return std::unexpected(cannot_check(journal, ec.message()));
  // SQLite deletes the log of an empty database; nothing in it can be this
  // notebook's, which has no salt yet to key its pages. (A rollback journal
  // beside an empty notebook is what a creation cut short leaves.)
  if (kind.write_ahead && size == 0) return Verdict::foreign;

  auto scratch = ScratchFolder::create(notebook.parent_path());
  if (!scratch) return std::unexpected(cannot_check(journal, scratch.error()));
  const fs::path copy = scratch->path() / "notebook";
  if (auto copied = copy_bytes(notebook, copy); !copied) return std::unexpected(cannot_check(journal, copied.error()));
  if (auto copied = copy_bytes(journal, fs::path(copy).concat(kind.suffix)); !copied) {
    return std::unexpected(cannot_check(journal, copied.error()));
  }

  const auto look_with = [&](auto open, bool checkpoint) -> std::expected<Look, SqlError> {
    auto connection = open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return look_at(**connection, checkpoint);
  };
  // The first read replays a rollback journal into the copy; a log is merged
  // into it by the checkpoint.
  auto with_journal = look_with([&] { return Connection::open_keyed(copy, key); }, kind.write_ahead);
  if (!with_journal) return std::unexpected(cannot_check(journal, with_journal.error().text()));
  if (with_journal->clean()) return Verdict::own;

  auto alone = look_with([&] { return Connection::open_keyed_as_is(notebook, key); }, false);
  if (!alone) return std::unexpected(cannot_check(journal, alone.error().text()));
  if (!alone->opens && !with_journal->opens) {
    // The key opens neither: a wrong passphrase, answered as the real open
    // would, with the journal left where it is.
    return std::unexpected(OpenError(OpenError::Kind::sqlite, "file is not a database", kSqliteNotADatabase));
  }
  if (!alone->opens) {
    return std::unexpected(OpenError(OpenError::Kind::refused, std::format("{} is damaged; {} was left beside it",
                                                                           notebook.string(), journal.string())));
  }
  if (!with_journal->opens) return Verdict::foreign;
  const bool more_pages_fail = !std::ranges::includes(alone->page_errors, with_journal->page_errors);
  const bool structure_broken = alone->structure_ok && !with_journal->structure_ok;
  return more_pages_fail || structure_broken ? Verdict::foreign : Verdict::own;
}

std::expected<void, OpenError> keep_aside_unless_own(const fs::path& notebook, const JournalKind& kind,
                                                     std::span<const std::byte> key) {
  const fs::path journal = fs::path(notebook).concat(kind.suffix);
  struct stat info{};
  if (::lstat(journal.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(cannot_check(journal, errno_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(cannot_check(journal, "it is not a regular file"));
  // An empty journal holds nothing to replay.
  if (info.st_size == 0) return {};

  auto verdict = judge(notebook, journal, kind, key);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict != Verdict::foreign) return {};

  auto kept = common::data_file::set_aside(journal);
  if (!kept) return std::unexpected(OpenError(OpenError::Kind::refused, std::move(kept.error())));
  common::log::warn(kTarget, "{} is not this notebook's journal; kept it as {}, and the notebook opens without it",
                    journal.string(), kept->string());
  if (kind.index_suffix.empty()) return {};
  // The index of that log only: SQLite would rebuild it, but it is kept too.
  const fs::path index = fs::path(notebook).concat(kind.index_suffix);
  if (::lstat(index.c_str(), &info) == 0) {
    if (auto index_kept = common::data_file::set_aside(index)) {
      common::log::warn(kTarget, "kept its index {} as {}", index.string(), index_kept->string());
    } else {
      common::log::warn(kTarget, "{}", index_kept.error());
    }
  }
  return {};
}

}  // namespace

std::expected<void, OpenError> keep_foreign_journals_aside(const fs::path& notebook, std::span<const std::byte> key) {
  remove_stale_scratch_folders(notebook.parent_path());
  for (const JournalKind& kind : kJournals) {
    if (auto kept = keep_aside_unless_own(notebook, kind, key); !kept) return kept;
  }
  return {};
}

}  // namespace app_lib::database
