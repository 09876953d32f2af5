// The notebook at scale: 10,000 meetings whose notes are stored as a note
// run stores them (about 5 KB of notes plus their English cache, about
// 125 MB of SQLCipher file), written through the notebook's own layer.
// Each operation the window uses is timed against a bare SQLCipher
// connection (sqlite3_key only, opened beforehand) stepping through the
// same statement over the same rows, reading every column:
//   unlock        the unlock command against sqlite3_key + the first read
//   list          api_get_meetings, answer as JSON text, against reading what
//                 it shows (id, title, date, length and a 200-byte preview) from
//                 one plain table of as many rows, in a keyed file of its own
//   list_fullscan_ref  the same command against the query that read every
//                 meeting's notes (the list's reference before the previews)
//   search_many   api_search_transcripts for a word in every third meeting,
//                 against a bare FTS5 trigram query over the same texts (a
//                 table of its own in a second file: id, title, created_at
//                 and the note-run result, asked "title LIKE ? OR result
//                 LIKE ?"), and against the full scan the search ran before
//                 its index (search_many_fullscan_ref)
//   search_none   the same for a word in no meeting
// It also prints how much of the notebook the search index takes.
// Under scripts/bench the notebook is made once per run in its scratch
// folder and reused; run by hand it is made in a temporary folder and
// removed at the end.
//
//   build/bench/notebook_scale_bench [meetings, default 10000] [rounds, default 3]
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/meetings.h"
#include "bench_support.h"
#include "common/time_format.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "database/unlock.h"
#include "runtime/runtime.h"
#include "summary/result_record.h"

namespace {

namespace fs = std::filesystem;
namespace repo = app_lib::database::repositories;
using namespace app_lib::database;
using bench_support::Clock;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kManyHits = "milestone";  // in every third meeting's notes
constexpr std::string_view kNoHit = "zeppelin";      // in none
constexpr std::size_t kNotesBytes = 5'500;

// Meeting notes of about kNotesBytes as a model writes them: a title,
// sections, bullets and a table, from a fixed vocabulary.
std::string notes_for(std::size_t meeting, std::mt19937& random, bool english) {
  static const char* const words[] = {
      "release", "customer", "budget",  "review",   "schedule", "support",  "contract", "hiring",
      "roadmap", "feedback", "pilot",   "finance",  "launch",   "quarter",  "design",   "testing",
      "team",    "rotation", "numbers", "document", "agreed",   "decision", "question", "follow-up"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  const auto sentence = [&](std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
      if (i) s += ' ';
      s += words[pick(random)];
    }
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + '.';
  };
  std::string md = std::format("# {} meeting {}\n\n## Summary\n\n", english ? "Weekly" : "Hebdo", meeting);
  md += sentence(30) + ' ' + sentence(25) + "\n\n## Decisions\n\n";
  if (meeting % 3 == 0) md += std::format("- The {} for the launch was agreed.\n", kManyHits);
  static const char* const sections[] = {"Action items", "Key points", "Open questions", "Next steps"};
  for (std::size_t s = 0; md.size() < kNotesBytes; ++s) {
    md += "- " + sentence(12) + "\n";
    if (s % 6 == 5) md += std::format("\n## {}\n\n", sections[(s / 6) % std::size(sections)]);
  }
  md += "\n| Owner | Task |\n|---|---|\n| Speaker 1 | " + sentence(4) + " |\n";
  return md;
}

// Fills a new notebook in `dir` through the unlock command and the
// repositories, in one transaction.
void create_notebook(const fs::path& dir, std::size_t meetings) {
  LocalAppStateSlot slot;
  UnlockContext context;
  context.app_state = &slot;
  context.app_data_dir = [dir]() -> std::expected<fs::path, std::string> { return dir; };
  auto runtime = app_lib::runtime::Runtime::current_thread();
  if (auto made = runtime.block_on(confidential_unlock_vault(context, std::string(kPassphrase))); !made) {
    throw std::runtime_error("cannot create the notebook: " + made.error());
  }
  const auto source = app_lib::summary::service::build_summary_cache_source("transcript", "", "rules", "template",
                                                                   "builtin-ai", "bench", std::nullopt, std::nullopt,
                                                                   std::nullopt, std::nullopt, std::nullopt, 1748);
  const auto base = *app_lib::common::DateTimeUtc::from_civil(2026, 1, 1);
  std::mt19937 random(20261217);
  auto filled = slot.try_get()->db_manager.pool()->with_connection(
      [&](Connection& db) -> std::expected<void, std::string> {
        if (auto begun = db.execute("BEGIN"); !begun) return begun;
        for (std::size_t i = 0; i < meetings; ++i) {
          const std::string id = std::format("meeting-{:05}", i);
          const auto at = *app_lib::common::DateTimeUtc::from_unix(base.seconds + static_cast<std::int64_t>(i) * 3600);
          auto result = app_lib::summary::service::build_summary_result_json(notes_for(i, random, false),
                                                                     notes_for(i, random, true), source, "fr",
                                                                     false, false);
          if (!result) return std::unexpected(result.error());
          if (auto r = repo::MeetingsRepository::create_meeting(db, id, std::format("Weekly sync {}", i), at); !r) {
            return r;
          }
          if (auto r = repo::MeetingsRepository::set_duration(db, id, 1800.0 + static_cast<double>(i % 600)); !r) {
            return r;
          }
          if (auto r = repo::SummaryProcessesRepository::create_or_reset_process(db, id, at); !r) return r;
          auto done = repo::SummaryProcessesRepository::update_process_completed(db, id, at, result->dump(), 1, 12.5,
                                                                                "builtin-ai", at);
          if (!done) return std::unexpected(done.error());
          if (!*done) return std::unexpected("the note run of " + id + " was not completed");
        }
        return db.execute("COMMIT");
      });
  slot.try_get()->db_manager.cleanup();
  if (!filled) throw std::runtime_error("cannot fill the notebook: " + filled.error());
}

// The notebook folder: made once per scripts/bench run (a marker file says
// it is complete), or a temporary one removed by the caller.
struct Notebook {
  fs::path dir;
  bool remove = false;
};

Notebook notebook(std::size_t meetings) {
  if (const auto shared = bench_support::shared_scratch_dir()) {
    const fs::path dir = *shared / std::format("notebook-scale-{}", meetings);
    if (fs::exists(dir / "complete")) return {dir, false};
    fs::remove_all(dir);
    fs::create_directories(dir);
    create_notebook(dir, meetings);
    std::ofstream(dir / "complete") << "made\n";
    return {dir, false};
  }
  const auto made = bench_support::make_temp_dir("notebook-scale-bench");
  if (!made) throw std::runtime_error("cannot make a temporary folder");
  create_notebook(*made, meetings);
  return {*made, true};
}

double seconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return bench_support::seconds_since(start);
}

// The bare reference: one keyed connection with SQLCipher's defaults.
class BareConnection {
 public:
  explicit BareConnection(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_key(db_, kPassphrase.data(), static_cast<int>(kPassphrase.size())) != SQLITE_OK ||
        sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("bare open failed");
    }
  }
  ~BareConnection() { sqlite3_close_v2(db_); }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // Steps through every row, reading every column as text; the row count.
  // Counting the bytes makes every column's text be produced.
  std::size_t scan(const char* sql, std::optional<std::string> pattern = std::nullopt) {
    return pattern ? scan_with(sql, {*pattern, *pattern}) : scan_with(sql, {});
  }

  // The same with `params` bound in order.
  std::size_t scan_with(const char* sql, const std::vector<std::string>& params) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error("prepare");
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::size_t rows = 0, bytes = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (sqlite3_column_text(statement, c) != nullptr) bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
      }
      ++rows;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error("bare scan failed");
    scanned_bytes_ += bytes;
    return rows;
  }

  // The first column of the one row of `sql` as an integer.
  std::int64_t single(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      sqlite3_finalize(statement);
      throw std::runtime_error(std::string("bare query failed: ") + sqlite3_errmsg(db_));
    }
    const std::int64_t value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
  std::size_t scanned_bytes_ = 0;
};

// What the list shows, as one plain table in a file of its own keyed like
// the notebook: the bare cost of reading it.
constexpr const char* kListReferenceSql =
    "SELECT id, title, created_at, duration_seconds, preview FROM list_reference ORDER BY created_at DESC";

fs::path make_list_reference(const fs::path& dir, std::size_t meetings) {
  const fs::path file = dir / "list-reference.sqlite";
  fs::remove(file);
  sqlite3* db = nullptr;
  const auto fail = [&](const char* what) {
    sqlite3_close_v2(db);
    throw std::runtime_error(std::string("list reference: ") + what);
  };
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_key(db, kPassphrase.data(), static_cast<int>(kPassphrase.size())) != SQLITE_OK ||
      sqlite3_exec(db,
                   "CREATE TABLE list_reference (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
                   "duration_seconds REAL, preview TEXT); BEGIN",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("create");
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO list_reference VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK) {
    fail("prepare");
  }
  const auto base = *app_lib::common::DateTimeUtc::from_civil(2026, 1, 1);
  for (std::size_t i = 0; i < meetings; ++i) {
    const std::string id = std::format("meeting-{:05}", i), title = std::format("Weekly sync {}", i);
    const std::string at = app_lib::common::format_rfc3339(
        *app_lib::common::DateTimeUtc::from_unix(base.seconds + static_cast<std::int64_t>(i) * 3600));
    const std::string preview(200, static_cast<char>('a' + i % 26));
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, 1800.0 + static_cast<double>(i % 600));
    sqlite3_bind_text(insert, 5, preview.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE || sqlite3_reset(insert) != SQLITE_OK) fail("insert");
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit");
  sqlite3_close_v2(db);
  return file;
}

// The statements the list and the search run.
constexpr const char* kListSql =
    "SELECT m.id, m.title, m.created_at, m.duration_seconds, p.result FROM meetings m "
    "LEFT JOIN summary_processes p ON p.meeting_id = m.id ORDER BY m.created_at DESC";
constexpr const char* kSearchSql =
    "SELECT m.id, m.title, m.created_at, p.result FROM meetings m "
    "LEFT JOIN summary_processes p ON p.meeting_id = m.id "
    "WHERE LOWER(m.title) LIKE ? OR LOWER(COALESCE(p.result, '')) LIKE ? ORDER BY m.created_at DESC";

// The reference of search: a second SQLCipher file with the notebook's
// meetings in an FTS5 table with the trigram tokenizer, texts stored in it,
// made beside the notebook once.
constexpr const char* kReferenceFile = "search-reference.sqlite";
// The trigram tokenizer answers LIKE through its index and tests the stored
// text of what the index names.
constexpr const char* kReferenceSearchSql =
    "SELECT id, title, created_at, result FROM reference WHERE title LIKE ?1 OR result LIKE ?1 "
    "ORDER BY created_at DESC";

void make_search_reference(const fs::path& dir) {
  const fs::path file = dir / kReferenceFile;
  if (fs::exists(file)) return;
  const fs::path partial = dir / (std::string(kReferenceFile) + ".partial");
  fs::remove(partial);
  sqlite3* db = nullptr;
  const auto check = [&](int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      const std::string message = std::format("{}: {}", what, sqlite3_errmsg(db));
      sqlite3_close_v2(db);
      throw std::runtime_error(message);
    }
  };
  check(sqlite3_open_v2(partial.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
  check(sqlite3_key(db, kPassphrase.data(), static_cast<int>(kPassphrase.size())), "key");
  check(sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE reference USING fts5(id UNINDEXED, title, created_at UNINDEXED, result, "
                     "detail = none, tokenize = 'trigram case_sensitive 0 remove_diacritics 0')",
                     nullptr, nullptr, nullptr),
        "create");
  sqlite3_stmt* attach = nullptr;
  check(sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS notebook KEY ?", -1, &attach, nullptr), "attach");
  const std::string notebook = (dir / kNotebookFileName).string();
  sqlite3_bind_text(attach, 1, notebook.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(attach, 2, kPassphrase.data(), static_cast<int>(kPassphrase.size()), SQLITE_TRANSIENT);
  const int attached = sqlite3_step(attach);
  sqlite3_finalize(attach);
  check(attached, "attach");
  check(sqlite3_exec(db,
                     "INSERT INTO reference (id, title, created_at, result) SELECT m.id, m.title, m.created_at, "
                     "p.result FROM notebook.meetings m LEFT JOIN notebook.summary_processes p ON p.meeting_id = m.id",
                     nullptr, nullptr, nullptr),
        "fill");
  check(sqlite3_exec(db, "DETACH DATABASE notebook", nullptr, nullptr, nullptr), "detach");
  sqlite3_close_v2(db);
  fs::rename(partial, file);
}

void report(std::string_view name, const std::vector<double>& ours, const std::vector<double>& bare,
            std::string_view target, std::string_view what) {
  const double o = bench_support::median(ours), b = bench_support::median(bare);
  std::printf("%-12s ours %8.3f s   bare %8.3f s   %6.2fx\n", std::string(name).c_str(), o, b, o / b);
  bench_support::report_figure(std::format("notebook_scale/{}", name), o / b, "x bare SQLCipher", target,
                               std::format("{}: {:.3f} s vs {:.3f} s", what, o, b));
}

}  // namespace

int main(int argc, char** argv) {
  const long meetings = argc > 1 ? std::atol(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (meetings <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [meetings] [rounds]  (positive counts)\n", argv[0]);
    return 1;
  }
  try {
    const auto made_at = Clock::now();
    const Notebook book = notebook(static_cast<std::size_t>(meetings));
    const fs::path file = book.dir / kNotebookFileName;
    std::printf("notebook: %ld meetings, %.1f MB (ready in %.1f s)\n", meetings,
                static_cast<double>(fs::file_size(file)) / 1e6, bench_support::seconds_since(made_at));
    const fs::path list_reference = make_list_reference(book.dir, static_cast<std::size_t>(meetings));
    make_search_reference(book.dir);
    const fs::path reference_file = book.dir / kReferenceFile;
    {
      BareConnection sizes(file);
      const double index = static_cast<double>(
          sizes.single("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE 'meeting\\_search%' ESCAPE '\\'"));
      const double all = static_cast<double>(sizes.single("SELECT sum(pgsize) FROM dbstat"));
      std::printf("search index: %.1f MB of %.1f MB in pages, %.1f%% over the rest\n", index / 1e6, all / 1e6,
                  100.0 * index / (all - index));
    }

    auto runtime = app_lib::runtime::Runtime::current_thread();
    std::vector<double> unlock, bare_unlock, list, bare_list, bare_list_fullscan, many, bare_many, none, bare_none;
    std::vector<double> fullscan_many, fullscan_none;
    std::shared_ptr<AppState> state;
    std::optional<LocalAppStateSlot> slot;
    std::size_t hits = 0, misses = 1, listed = 0;
    for (int round = 0; round < rounds; ++round) {
      bare_unlock.push_back(seconds([&] { BareConnection check(file); }));
      if (state) state->db_manager.pool()->close();
      state.reset();
      slot.emplace();
      unlock.push_back(seconds([&] {
        UnlockContext context;
        context.app_state = &*slot;
        context.app_data_dir = [dir = book.dir]() -> std::expected<fs::path, std::string> { return dir; };
        if (!runtime.block_on(confidential_unlock_vault(std::move(context), std::string(kPassphrase)))) {
          throw std::runtime_error("unlock failed");
        }
      }));
      state = slot->try_get();
      BareConnection bare(file);
      BareConnection bare_list_table(list_reference);
      BareConnection reference(reference_file);
      const auto command = [&](auto awaitable) {
        auto answer = runtime.block_on(std::move(awaitable));
        if (!answer) throw std::runtime_error(answer.error());
        return std::pair(answer->size(), answer->dump().size());
      };
      list.push_back(seconds([&] { listed = command(app_lib::api::api_get_meetings(state, std::nullopt)).first; }));
      bare_list.push_back(seconds([&] {
        if (bare_list_table.scan(kListReferenceSql) != static_cast<std::size_t>(meetings)) {
          throw std::runtime_error("list reference");
        }
      }));
      bare_list_fullscan.push_back(seconds([&] { bare.scan(kListSql); }));
      many.push_back(seconds(
          [&] { hits = command(app_lib::api::api_search_transcripts(state, std::string(kManyHits), std::nullopt)).first; }));
      bare_many.push_back(seconds([&] { reference.scan_with(kReferenceSearchSql, {std::format("%{}%", kManyHits)}); }));
      fullscan_many.push_back(seconds([&] { bare.scan(kSearchSql, std::format("%{}%", kManyHits)); }));
      none.push_back(seconds(
          [&] { misses = command(app_lib::api::api_search_transcripts(state, std::string(kNoHit), std::nullopt)).first; }));
      bare_none.push_back(seconds([&] { reference.scan_with(kReferenceSearchSql, {std::format("%{}%", kNoHit)}); }));
      fullscan_none.push_back(seconds([&] { bare.scan(kSearchSql, std::format("%{}%", kNoHit)); }));
    }
    if (state) state->db_manager.pool()->close();
    if (listed != static_cast<std::size_t>(meetings) || hits != static_cast<std::size_t>((meetings + 2) / 3) ||
        misses != 0) {
      std::fprintf(stderr, "unexpected answers: %zu listed, %zu hits, %zu for a word in no meeting\n", listed, hits,
                   misses);
      return 1;
    }
    std::printf("%d rounds, medians; search hits: %zu and 0\n", rounds, hits);
    report("unlock", unlock, bare_unlock, "<= 1.5", "unlock command vs sqlite3_key + first read");
    report("list", list, bare_list, "<= 2", std::format("{} meetings listed", listed));
    report("list_fullscan_ref", list, bare_list_fullscan, "",
           std::format("{} meetings listed, against the query reading every meeting's notes", listed));
    report("search_many", many, bare_many, "<= 2", std::format("{} hits, against a bare FTS5 trigram query", hits));
    report("search_none", none, bare_none, "<= 2", "no hit, against a bare FTS5 trigram query");
    report("search_many_fullscan_ref", many, fullscan_many, "", std::format("{} hits, against the full scan", hits));
    report("search_none_fullscan_ref", none, fullscan_none, "", "no hit, against the full scan");
    if (book.remove) fs::remove_all(book.dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notebook_scale_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
