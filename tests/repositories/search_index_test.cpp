// Search through the trigram index against the full scan it replaces: on
// notebooks written through every kind of write (renames, re-saved and
// deleted meetings, notes saved, reset, restored and removed, rows replaced
// and written by hand) and on a notebook made before the index existed, every
// query answers exactly the rows, order and snippets of the full scan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <expected>
#include <format>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "database/migrations.h"
#include "database/repositories/meeting.h"
#include "database/repositories/search_index.h"
#include "database/repositories/summary.h"
#include "database/repositories/unicode_text.h"
#include "database/support.h"
#include "repositories/full_scan_search.h"
#include "repositories/notebook_fixture.h"

namespace app_lib::database::repositories {
namespace {

using Answer = std::expected<std::vector<TranscriptSearchResult>, std::string>;
using testing::full_scan_search;

// Pieces of titles and notes: cases, accents (composed and not), scripts,
// emoji, characters whose case folding differs between SQLite's LOWER, ICU
// and the tokenizer, LIKE's wildcards, quotes and escapes.
const std::vector<std::string> kPieces = {
    "Budget", "BUDGET", "budget", "École", "ÉCOLE", "école", "e\u0301cole", "Straße", "STRASSE", "strasse", "ẞ",
    "Σίσυφος", "ΣΊΣΥΦΟΣ", "σίσυφος", "Привет", "ПРИВЕТ", "会議の議事録", "🚀 launch 🚀", "👩‍💻 dev", "100%",
    "50% off", "snake_case", "under_score", "it's", "\"quoted\"", "a\"b\"c", "\u212Aelvin", "Kelvin", "İstanbul",
    "ﬁle", "ǅemal", "Ⅻ", "ＡＢＣ", "abc", "Q3", "%_%", "back\\slash", "[x] done", "**bold**", "tab\there",
    "line\nbreak", "x", "y", "zz", "milestone", "MileStone", "ǈ", "ΐ", "ﬀ", "\u0130i", "Ω", "ω", "\u2126"};

std::string random_text(std::mt19937& random, std::size_t pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (i) out += std::uniform_int_distribution<int>(0, 3)(random) == 0 ? "" : " ";
    out += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(random)];
  }
  return out;
}

// A substring of `text` of 1 to 12 characters, with some ASCII letters
// changed in case and now and then a wildcard in it.
std::string sample_query(std::mt19937& random, std::string_view text) {
  std::vector<std::size_t> starts;
  for (const auto& c : text::characters(text)) starts.push_back(c.offset);
  starts.push_back(text.size());
  if (starts.size() < 2) return std::string(text);
  const std::size_t from = std::uniform_int_distribution<std::size_t>(0, starts.size() - 2)(random);
  const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 12)(random);
  const std::size_t to = std::min(from + count, starts.size() - 1);
  std::string query(text.substr(starts[from], starts[to] - starts[from]));
  for (char& c : query) {
    if (std::isalpha(static_cast<unsigned char>(c)) && std::uniform_int_distribution<int>(0, 2)(random) == 0) {
      c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    }
  }
  switch (std::uniform_int_distribution<int>(0, 7)(random)) {
    case 0: query.insert(query.size() / 2, "%"); break;
    case 1:
      if (query.size() > 2 && static_cast<unsigned char>(query[1]) < 0x80) query[1] = '_';
      break;
    default: break;
  }
  return query;
}

// Queries worth asking whatever the notebook holds.
std::vector<std::string> fixed_queries() {
  std::vector<std::string> queries = {
      "", " ", "\t \u3000", "a", "É", "é", "ab", "éc", "zz", "🚀", "%", "_", "%%", "__", "___", "____", "a_c", "bud",
      "BUDGET", " budget ", "École", "ÉCOLE", "école", "cole", "e\u0301co", "strasse", "STRASSE", "straße", "ß", "ẞ",
      "σίσυφος", "ΣΊΣΥΦΟΣ", "Σίσυφος", "привет", "ПРИВЕТ", "会議", "会議の", "議事録", "100%", "0% o", "0%_o",
      "snake_case", "snake%case", "e_cole", "it's", "'s", "\"quoted\"", "a\"b", "\"b\"", "\\s", "back\\", "k",
      "kel", "\u212Ael", "\u212Aelvin", "KELVIN", "i̇stanbul", "İstanbul", "istanbul", "file", "ﬁle", "ǆemal",
      "ǅemal", "ⅻ", "Ⅻ", "ａｂｃ", "ＡＢＣ", "abc", "[x]", "**bold", "tab\th", "line\nbr", "%bud%get%", "b%t",
      "bud_et", "_udge_", "%_%", "zeppelin", "milestone", "MILESTONE", "ω", "Ω", "\u2126", "ΐ", "ﬀ", "ff",
      "markdown", "\"markdown\":\"", "completed", std::string(1000, 'a'), std::string(1001, 'b'),
      std::string(998, 'x') + "éé", "budget " + std::string(900, 'z'), std::string("bud\0get", 7),
      std::string("\0", 1), "\xff\xfe" "budget", "bud\xc3", "%%%%bud%%%%"};
  return queries;
}

class SearchIndexTest : public testing::NotebookTest {
 protected:
  // Every text ever written, for queries that find current and former rows.
  std::vector<std::string> corpus_;

  void expect_same_answers(const std::vector<std::string>& queries) {
    int indexed = 0;
    for (const std::string& query : queries) {
      SCOPED_TRACE(std::format("query \"{}\"", query));
      const Answer expected = full_scan_search(db(), query);
      const Answer answer = MeetingsRepository::search_meetings(db(), query);
      ASSERT_EQ(answer.has_value(), expected.has_value()) << (answer ? expected.error() : answer.error());
      if (!answer) {
        EXPECT_EQ(answer.error(), expected.error());
        continue;
      }
      ASSERT_EQ(answer->size(), expected->size());
      for (std::size_t i = 0; i < answer->size(); ++i) EXPECT_EQ((*answer)[i], (*expected)[i]) << "row " << i;
      indexed += search_index_filter(text::to_lower(text::trim(query))).has_value();
    }
    // Most queries went through the index, not the fallback.
    EXPECT_GT(indexed, static_cast<int>(queries.size()) / 3);
  }

  std::vector<std::string> queries(std::mt19937& random, std::size_t sampled) {
    std::vector<std::string> out = fixed_queries();
    for (std::size_t i = 0; i < sampled; ++i) {
      const std::string& text = corpus_[std::uniform_int_distribution<std::size_t>(0, corpus_.size() - 1)(random)];
      out.push_back(sample_query(random, text));
    }
    return out;
  }

  void run(std::string_view sql, const std::vector<std::string>& params) {
    auto statement = db().prepare(sql);
    ASSERT_TRUE(statement) << statement.error();
    for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i + 1), params[i]);
    auto done = statement->run();
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  // A result document of one of the shapes a notebook can hold.
  std::string result_document(std::mt19937& random) {
    const std::string markdown = random_text(random, std::uniform_int_distribution<std::size_t>(1, 40)(random));
    corpus_.push_back(markdown);
    nlohmann::ordered_json doc;
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
      case 0: return "not json: " + markdown;
      case 1: doc = {{"markdown", 42}, {"text", markdown}}; break;
      case 2: doc = {{"cache", markdown}}; break;
      case 3: return nlohmann::ordered_json{{"markdown", markdown}}.dump(-1, ' ', true);  // \u escapes
      default: doc = {{"markdown", markdown}, {"cache", random_text(random, 5)}}; break;
    }
    return doc.dump();
  }
};

TEST_F(SearchIndexTest, AnswersWhatTheFullScanAnswersOnAGeneratedNotebook) {
  std::mt19937 random(20261218);
  // Few distinct times, so that many meetings share their created_at.
  const auto when = [&] {
    return *DateTimeUtc::from_civil(2026, 1, std::uniform_int_distribution<unsigned>(1, 6)(random), 9, 0, 0);
  };
  std::vector<std::string> ids;
  const auto pick = [&]() -> std::string {
    return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)];
  };
  for (int step = 0; step < 900; ++step) {
    const int action = ids.size() < 20 ? 0 : std::uniform_int_distribution<int>(0, 11)(random);
    switch (action) {
      case 0:
      case 1: {  // a new meeting, some without notes
        const std::string id = std::format("m{:04}", step);
        const std::string title = random_text(random, std::uniform_int_distribution<std::size_t>(0, 4)(random));
        corpus_.push_back(title);
        ASSERT_TRUE(MeetingsRepository::create_meeting(db(), id, title, when()));
        ids.push_back(id);
        break;
      }
      case 2: {  // a note run that completes
        const std::string id = pick();
        const auto at = when();
        ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db(), id, at));
        ASSERT_TRUE(SummaryProcessesRepository::update_process_completed(db(), id, at, result_document(random), 1, 1.0,
                                                                        "builtin-ai", at));
        break;
      }
      case 3: {  // a run that fails and brings the previous notes back
        const std::string id = pick();
        const auto at = when();
        ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db(), id, at));
        run("UPDATE summary_processes SET result = ? WHERE meeting_id = ?", {result_document(random), id});
        ASSERT_TRUE(SummaryProcessesRepository::update_process_failed(db(), id, at, "boom", at));
        break;
      }
      case 4: {  // notes edited by the user
        const std::string markdown = random_text(random, 10);
        corpus_.push_back(markdown);
        (void)SummaryProcessesRepository::update_meeting_summary(db(), pick(), {{"markdown", markdown}}, when());
        break;
      }
      case 5: {  // renamed
        const std::string title = random_text(random, 3);
        corpus_.push_back(title);
        ASSERT_TRUE(MeetingsRepository::update_meeting_name(db(), pick(), title, when()));
        break;
      }
      case 6: {  // deleted, sometimes saved again under the same id
        const std::string id = pick();
        ASSERT_TRUE(MeetingsRepository::delete_meeting(db(), id));
        ids.erase(std::ranges::find(ids, id));
        if (std::uniform_int_distribution<int>(0, 1)(random) == 0) {
          const std::string title = random_text(random, 2);
          corpus_.push_back(title);
          ASSERT_TRUE(MeetingsRepository::create_meeting(db(), id, title, when()));
          ids.push_back(id);
        }
        break;
      }
      case 7:  // a note row replaced outright
        run("INSERT OR REPLACE INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
            "VALUES (?, 'completed', 'c', 'u', ?)",
            {pick(), result_document(random)});
        break;
      case 8:  // a note row removed, or emptied
        if (std::uniform_int_distribution<int>(0, 1)(random) == 0) {
          run("DELETE FROM summary_processes WHERE meeting_id = ?", {pick()});
        } else {
          run("UPDATE summary_processes SET result = NULL WHERE meeting_id = ?", {pick()});
        }
        break;
      case 9:  // only other columns change
        run("UPDATE meetings SET updated_at = 'x', summary_language = 'fr' WHERE id = ?", {pick()});
        run("UPDATE summary_processes SET status = 'completed', error = NULL WHERE meeting_id = ?", {pick()});
        break;
      case 10:  // a meeting deleted with its notes left to the foreign key
        run("DELETE FROM meetings WHERE id = ?", {ids.back()});
        ids.pop_back();
        break;
      default: {  // a title stored in SQLite's time form, a meeting replaced outright
        const std::string id = pick();
        run("UPDATE meetings SET created_at = '2026-01-03 09:00:00' WHERE id = ?", {id});
        run("INSERT OR REPLACE INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, '2026-01-02 09:00:00', 'u')",
            {id, "Replaced " + random_text(random, 2)});
        corpus_.push_back("Replaced");
        break;
      }
    }
    if (HasFatalFailure()) return;
  }
  // The meetings list is untouched by the index.
  const auto list = MeetingsRepository::list_meetings(db());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), ids.size());
  // After all those writes the index still agrees with its own structure.
  exec("INSERT INTO meeting_search (meeting_search, rank) VALUES ('integrity-check', 0)");
  expect_same_answers(queries(random, 600));
}

// A notebook made before the index: the migration fills it from the rows
// already there, and search answers as the full scan did.
TEST(SearchIndexUpgrade, ANotebookMadeBeforeTheIndexAnswersAsBefore) {
  notebook_test::TempDir dir;
  const auto path = dir / kNotebookFileName;
  const std::string_view passphrase = "correct horse";
  std::vector<std::string> corpus;
  std::vector<std::pair<std::string, Answer>> before;
  {
    auto db = Connection::open_keyed(path, notebook_test::bytes_of(passphrase));
    ASSERT_TRUE(db) << db.error().text();
    const auto migrations = notebook_migrations();
    ASSERT_EQ(migrations.back().version, 20261218000001);
    ASSERT_TRUE(run_migrations(**db, migrations.first(migrations.size() - 1)));
    std::mt19937 random(1218);
    for (int i = 0; i < 300; ++i) {
      const std::string id = std::format("old-{}", i);
      const std::string title = random_text(random, 3);
      const std::string markdown = random_text(random, 20);
      corpus.push_back(title);
      corpus.push_back(markdown);
      auto meeting = (*db)->prepare("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, 'u')");
      meeting->bind(1, id).bind(2, title).bind(3, std::format("2025-0{}-01T00:00:00+00:00", 1 + i % 5));
      ASSERT_TRUE(meeting->run());
      if (i % 4 == 0) continue;  // no notes
      auto notes = (*db)->prepare(
          "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
          "VALUES (?, 'completed', 'c', 'u', ?)");
      notes->bind(1, id).bind(2, nlohmann::ordered_json{{"markdown", markdown}}.dump());
      ASSERT_TRUE(notes->run());
    }
    for (int i = 0; i < 300; i += 7) {
      auto gone = (*db)->prepare("DELETE FROM meetings WHERE id = ?");
      gone->bind(1, std::format("old-{}", i));
      ASSERT_TRUE(gone->run());
    }
    for (const std::string& query : fixed_queries()) before.emplace_back(query, full_scan_search(**db, query));
    for (int i = 0; i < 300; ++i) {
      const std::string query = sample_query(random, corpus[static_cast<std::size_t>(i) % corpus.size()]);
      before.emplace_back(query, full_scan_search(**db, query));
    }
  }

  auto opened = DatabaseManager::open_encrypted(path, notebook_test::bytes_of(passphrase));
  ASSERT_TRUE(opened) << opened.error().text;
  {
    auto lease = opened->pool()->acquire();
    ASSERT_TRUE(lease);
    for (const auto& [query, expected] : before) {
      SCOPED_TRACE(std::format("query \"{}\"", query));
      EXPECT_EQ(MeetingsRepository::search_meetings(lease->get(), query), expected);
    }
  }
  opened->cleanup();
}

// What the index is asked for a query: trigrams covering each run of three
// or more characters between the wildcards, or nothing when the full scan must
// answer.
TEST(SearchIndexFilter, NamesTheTrigramsOfEachLiteralRun) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"abc", R"("abc")"},
      {"abcd", R"("abc" "bcd")"},
      {"aaaaa", R"("aaa")"},
      {"ab%cd_ef", std::nullopt},
      {"a%bcd_e", R"("bcd")"},
      {"abc%def", R"("abc" "def")"},
      {"é_é", std::nullopt},
      {"école", R"("éco" "ole")"},
      {"zeppelin", R"("zep" "pel" "lin")"},
      {"milestone", R"("mil" "est" "one")"},
      {"🚀🚀🚀", R"("🚀🚀🚀")"},
      {"👩‍💻", R"("👩‍💻")"},
      {"a\"b", R"("a""b")"},
      {"it's", R"("it'" "t's")"},
      {std::string("abc\0def", 7), std::nullopt},
      {"\xff\xfe" "abc", std::nullopt},
      {"abc\xc3", std::nullopt},
  };
  for (const auto& [lowered, expected] : cases) {
    SCOPED_TRACE(lowered);
    EXPECT_EQ(search_index_filter(lowered), expected);
  }
  // A long query asks for a bounded number of trigrams.
  std::string long_query;
  for (int i = 0; i < 300; ++i) long_query += std::format("{:03}", i);
  const auto filter = search_index_filter(long_query);
  ASSERT_TRUE(filter);
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(*filter, '"')), 2 * kMaxSearchTrigrams);
}

}  // namespace
}  // namespace app_lib::database::repositories
