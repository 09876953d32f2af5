// Reading and saving a meeting's notes over a real encrypted notebook: every
// state the read command reports, the repair of runs the application left
// pending, the checks over notes documents and what the save writes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../api/support.h"
#include "common/log_capture.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "runtime/runtime.h"
#include "summary/commands.h"
#include "summary/read_save_commands.h"
#include "summary/service.h"

namespace {

namespace sc = app_lib::summary::commands;
namespace repo = app_lib::database::repositories;
using app_lib::common::DateTimeUtc;
using app_lib::summary::service::SummaryService;
using nlohmann::ordered_json;

// Throws through value() when the text isn't valid JSON, so a mistyped literal fails its test
// instead of comparing as something empty. The ordered type keeps members as written, and the
// comparisons of dumped text below depend on that.
ordered_json js(std::string_view text) { return app_lib::common::parse_strict(text).value(); }

// --- The document checks -------------------------------------------------------

TEST(SummaryDocumentChecks, Renderability) {
  // The name is there only to be printed when a row fails.
  struct Case {
    const char* name;
    const char* document;
    bool renderable;
  };
  // The rows fix which form of notes decides. Once a markdown member exists it settles the answer
  // alone: an empty one, or one that is a list, makes the document unrenderable even beside
  // summary_json blocks with text. Without it the blocks count, and then the named sections.
  // Section bookkeeping such as _section_order, and a MeetingName section, don't count as content
  // even when they hold text.
  const Case cases[] = {
      {"markdown", R"({"markdown":"# Notes\n- item"})", true},
      {"markdown blank", R"({"markdown":"  \n\t "})", false},
      {"markdown only a reasoning block", R"({"markdown":"<think>plan</think>"})", false},
      {"markdown with an unclosed marker", R"({"markdown":"<think>plan\n# Notes"})", false},
      {"markdown not a text", R"({"markdown":["# Notes"],"summary_json":[{"text":"x"}]})", false},
      {"markdown wins over blocks", R"({"markdown":"","summary_json":[{"text":"x"}]})", false},
      {"blocks with text", R"({"summary_json":[{"content":[{"text":"Decision"}]}]})", true},
      {"blocks only spaces", R"({"summary_json":[{"content":[{"text":"   "}]}]})", false},
      {"blocks bare content text", R"({"summary_json":[{"content":"Decision"}]})", false},
      {"blocks deep in children", R"({"summary_json":[{"content":[],"children":[{"text":"a"}]}]})", true},
      {"marker in children", R"({"summary_json":[{"text":"a","children":[{"text":"</think>"}]}]})", false},
      {"marker in english_cache only", R"({"markdown":"# N","english_cache":{"markdown":"<think>"}})", true},
      {"sections", R"({"_section_order":["A"],"A":{"blocks":[{"content":"x"}]}})", true},
      {"sections blank", R"({"A":{"blocks":[{"content":" "},{"id":1}]},"B":{"blocks":"x"}})", false},
      {"bookkeeping only", R"({"_section_order":["A"],"MeetingName":{"blocks":[{"content":"x"}]}})", false},
      {"not an object", R"(["# Notes"])", false},
      {"empty object", R"({})", false},
  };
  // EXPECT lets the remaining rows run after a failure.
  for (const Case& c : cases) EXPECT_EQ(sc::summary_is_renderable(js(c.document)), c.renderable) << c.name;
}

// The search enters the members that hold notes (markdown, text, content, children, summary_json)
// and nothing else, so a title that mentions a tag doesn't condemn a document.
TEST(SummaryDocumentChecks, ReasoningMarkersAreSearchedOnlyInNotesTexts) {
  // Upper case and attributes inside the tag still match.
  EXPECT_TRUE(sc::summary_contains_reasoning_marker(js(R"({"content":[{"text":"a <THINKING x=1> b"}]})")));
  // A closing tag on its own is enough, even with a space before its bracket, and the top level
  // may be a list.
  EXPECT_TRUE(sc::summary_contains_reasoning_marker(js(R"([{"title":"x"},{"markdown":"</think >"}])")));
  // Here summary_json is an object, not a list of blocks, and is searched all the same.
  EXPECT_TRUE(sc::summary_contains_reasoning_marker(js(R"({"summary_json":{"children":[{"text":"<think>"}]}})")));
  // Other members, bare texts in lists and lookalikes are not markers.
  EXPECT_FALSE(sc::summary_contains_reasoning_marker(js(R"({"title":"<think>","reasoning":"<think>"})")));
  // Only a string under a notes member counts; a string standing directly in the content list is
  // passed over.
  EXPECT_FALSE(sc::summary_contains_reasoning_marker(js(R"({"content":["<think>"]})")));
  // The first has a longer tag name, and the second never reaches a closing bracket.
  EXPECT_FALSE(sc::summary_contains_reasoning_marker(js(R"({"text":"<thinker> and <think"})")));
  // This agrees with the english_cache row above: a marker in the cached translation doesn't make
  // the notes unrenderable. Redaction, tested next, does clean that text.
  EXPECT_FALSE(sc::summary_contains_reasoning_marker(js(R"({"english_cache":{"markdown":"<think>"}})")));
}

// Comparing dumped text also checks member order: a flag already present keeps its place, and a
// new one goes to the end. Whether the reasoning member is dropped depends on the flag as it came
// in. That is why the second record keeps "reasoning":"r" although the same call sets its flag to
// true.
TEST(SummaryDocumentChecks, RedactionCleansNotesAndFlagsIt) {
  // A flagged record loses its reasoning; nothing else changes.
  EXPECT_EQ(app_lib::common::dump_compact(sc::redact_flagged_reasoning(
                js(R"({"markdown":"# A","reasoning":"r","reasoning_stripped":true})"))),
            R"({"markdown":"# A","reasoning_stripped":true})");
  // Reasoning blocks in either notes text are removed and the flag added.
  EXPECT_EQ(app_lib::common::dump_compact(sc::redact_flagged_reasoning(js(
                R"({"markdown":"# A","english_cache":{"markdown":"<think>x</think>\n# E","source":1},"reasoning":"r"})"))),
            R"({"markdown":"# A","english_cache":{"markdown":"# E","source":1},"reasoning":"r","reasoning_stripped":true})");
  // Clean notes are only trimmed; a false flag keeps the reasoning.
  EXPECT_EQ(app_lib::common::dump_compact(sc::redact_flagged_reasoning(
                js(R"({"markdown":"  # A  ","reasoning":"r","reasoning_stripped":false})"))),
            R"({"markdown":"# A","reasoning":"r","reasoning_stripped":false})");
  // A document that isn't an object comes back unchanged, even with a reasoning block in one of
  // its elements.
  EXPECT_EQ(sc::redact_flagged_reasoning(js(R"(["<think>x</think>"])")), js(R"(["<think>x</think>"])"));
}

// --- The read command ------------------------------------------------------------

class ReadSaveTest : public api_test::NotebookTest {
 protected:
  // The base class goes first because exec needs the notebook it opens.
  void SetUp() override {
    api_test::NotebookTest::SetUp();
    // The half second makes a lost fraction visible, both in the reported start and when a run is
    // matched by its start time.
    start_ = DateTimeUtc::from_civil(2031, 5, 6, 9, 30, 0, 500'000'000).value();
    // The zqx in the title is the needle the log test searches for. No helper here gives m2 a run,
    // so it stands for a meeting that exists without one.
    exec(R"sql(
      INSERT INTO meetings (id, title, created_at, updated_at) VALUES
        ('m1', 'Secret merger zqxTITLEzqx', '2031-01-01T00:00:00+00:00', '2031-01-01T00:00:00+00:00'),
        ('m2', 'Plain', '2031-01-01T00:00:00+00:00', '2031-01-01T00:00:00+00:00');
    )sql");
  }
  // The job registry is static and outlives the fixture. A job left registered for m1 at start_
  // would make the next test's pending run look alive, so both meetings are cleared here whether
  // or not a test registered anything.
  void TearDown() override {
    SummaryService::cancel_session("m1");
    SummaryService::cancel_session("m2");
    api_test::NotebookTest::TearDown();
  }

  // Runs f on a pooled connection and reports its error text as a test failure. The ASSERT returns
  // from this helper only, so the calling test continues after a failure.
  template <class F>
  void with_db(F f) {
    auto done = state_->db_manager.pool()->with_connection(
        [&](app_lib::database::Connection& db) -> std::expected<void, std::string> { return f(db); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // A run that completed with `notes` before, then a new pending run at start_.
  void pending_over(std::string_view notes) {
    // Three steps are needed because a pending run gets its backup from the notes it replaces.
    // Completing the first run stores the notes as the result; resetting the row for the second
    // run copies them to result_backup, where a failed or cancelled run finds them again.
    with_db([&](app_lib::database::Connection& db) -> std::expected<void, std::string> {
      // Ten minutes before start_ and without its fraction: 09:30:00.5 becomes 09:20:00. The two
      // runs must differ in start time, since that tells them apart.
      const DateTimeUtc first{start_.seconds - 600, 0};
      if (auto r = repo::SummaryProcessesRepository::create_or_reset_process(db, "m1", first); !r) return r;
      auto c = repo::SummaryProcessesRepository::update_process_completed(db, "m1", first, notes, 1, 1.0, "nearai");
      if (!c) return std::unexpected(c.error());
      return repo::SummaryProcessesRepository::create_or_reset_process(db, "m1", start_);
    });
  }

  // Leaves m1 with a completed run that began at start_ and ended at the given time. The notes are
  // stored as raw text, which lets a test put broken JSON in the row. Calling it again reuses the
  // meeting's single row.
  void completed_with(std::string_view notes, DateTimeUtc end) {
    with_db([&](app_lib::database::Connection& db) -> std::expected<void, std::string> {
      if (auto r = repo::SummaryProcessesRepository::create_or_reset_process(db, "m1", start_); !r) return r;
      auto c = repo::SummaryProcessesRepository::update_process_completed(db, "m1", start_, notes, 2, 3.5,
                                                                         "builtin-ai", end);
      if (!c) return std::unexpected(c.error());
      return {};
    });
  }

  // Runs the command to its end and flattens the outcome to one string: compact JSON on success,
  // or the message after "error: ". One comparison then covers both.
  std::string get(std::string meeting = "m1") { return api_test::text_of(run(sc::api_get_summary(state_, meeting))); }
  // The document passes through js first, so it has to be valid JSON, though not necessarily an
  // object. What gets stored is therefore written out again from the parsed value.
  std::string save(std::string_view document, std::string meeting = "m1") {
    return api_test::text_of(run(sc::api_save_meeting_summary(state_, meeting, js(document))));
  }

  // Start time of the run under test. A job counts as working on that run only when registered
  // with exactly this value.
  DateTimeUtc start_;
};

// A missing run isn't an error, and neither is a missing meeting: the second reply differs from
// the first only in its id and its null name.
TEST_F(ReadSaveTest, AMeetingWithoutARunIsIdle) {
  EXPECT_EQ(get("m2"), R"({"status":"idle","meetingName":"Plain","meeting_id":"m2","start":null,"end":null,)"
                       R"("data":null,"error":null})");
  EXPECT_EQ(get("nope"), R"({"status":"idle","meetingName":null,"meeting_id":"nope","start":null,"end":null,)"
                         R"("data":null,"error":null})");
}

TEST_F(ReadSaveTest, ACompletedRunReadsWithItsCleanedNotesAndExactTimes) {
  // The stored record has no reasoning_stripped member. The reply gains one because a block was
  // removed, yet keeps "reasoning", as in the redaction test.
  completed_with(R"({"markdown":"<think>draft</think>\n# Notes","reasoning":"r"})",
                 DateTimeUtc::from_civil(2031, 5, 6, 9, 45, 10).value());
  // The two times are written differently. The start has nine fraction digits and a Z; the end has
  // an offset, and a fraction only when there is one.
  EXPECT_EQ(get(), R"({"status":"completed","meetingName":"Secret merger zqxTITLEzqx","meeting_id":"m1",)"
                   R"("start":"2031-05-06T09:30:00.500000000Z","end":"2031-05-06T09:45:10+00:00",)"
                   R"("data":{"markdown":"# Notes","reasoning":"r","reasoning_stripped":true},"error":null,)"
                   R"("notes_provider":"builtin-ai"})");
  // Reading cleans the reply only; the stored notes stay as they were.
  EXPECT_EQ(query_text("SELECT result FROM summary_processes WHERE meeting_id = 'm1'"),
            R"({"markdown":"<think>draft</think>\n# Notes","reasoning":"r"})");
}

TEST_F(ReadSaveTest, CompletedRunsWithUnusableNotesReadAsErrors) {
  // In order: JSON cut short, blank markdown, an opening marker never closed, a closing marker
  // alone in a block, and valid JSON that isn't an object. They all give the same error, so the
  // reader can't tell broken storage from notes that were refused.
  for (const char* stored : {R"({"markdown":)", R"({"markdown":"   "})", R"({"markdown":"<think>plan\n# Notes"})",
                             R"({"summary_json":[{"text":"</think>"}]})", R"("just text")"}) {
    // Adds the stored text to any failure inside the loop.
    SCOPED_TRACE(stored);
    completed_with(stored, DateTimeUtc::from_civil(2031, 5, 6, 10, 0, 0, 123'000'000).value());
    const ordered_json reply = js(get());
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["error"], sc::kUnusableStoredSummary);
    EXPECT_TRUE(reply["data"].is_null());
    // The end time survives although the notes are withheld, here with three fraction digits.
    EXPECT_EQ(reply["end"], "2031-05-06T10:00:00.123+00:00");
  }
}

TEST_F(ReadSaveTest, APendingRunWithItsJobReadsAsPending) {
  pending_over(R"({"markdown":"# Earlier"})");
  // Registered with the run's exact start, which is what keeps the read from repairing it.
  SummaryService::register_cancellation_token("m1", start_, "nearai");
  const ordered_json reply = js(get());
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(reply["provider"], "nearai");
  EXPECT_EQ(reply["start"], "2031-05-06T09:30:00.500000000Z");
  // A pending run's stored notes are passed on unchecked.
  EXPECT_EQ(reply["data"], js(R"({"markdown":"# Earlier"})"));
  // The row is untouched. It holds the status in capitals, while the reply gives it in lower case.
  EXPECT_EQ(query_text("SELECT status FROM summary_processes WHERE meeting_id = 'm1'"), "PENDING");
}

TEST_F(ReadSaveTest, APendingRunWithoutAJobIsMarkedFailedAndTheEarlierNotesReturn) {
  pending_over(R"({"markdown":"# Earlier"})");
  // A job of another run of the meeting does not keep this one alive.
  SummaryService::register_cancellation_token("m1", DateTimeUtc{start_.seconds - 1, 0}, "nearai");
  // Has to exist before the read, because the repair logs during that call.
  app_lib::common::log::CaptureSink sink;
  const std::string first = get();
  // The repair takes the end from the clock, so the expected text borrows it from the reply.
  EXPECT_EQ(first, R"({"status":"failed","meetingName":"Secret merger zqxTITLEzqx","meeting_id":"m1",)"
                   R"("start":"2031-05-06T09:30:00.500000000Z","end":)" +
                       js(first)["end"].dump() +
                       R"(,"data":{"markdown":"# Earlier"},"error":")" + std::string(sc::kInterruptedRunError) +
                       R"(","notes_provider":"nearai"})");
  // Needed because the borrowed end would match above even if it were null.
  EXPECT_FALSE(js(first)["end"].is_null());
  // The backup is used up when the notes move back, leaving NULL in the column.
  EXPECT_EQ(query_text("SELECT result_backup FROM summary_processes WHERE meeting_id = 'm1'"), std::nullopt);
  EXPECT_TRUE(sink.contains(app_lib::common::log::Level::info, "app_lib::summary::commands",
                            "Marked an interrupted summary run as failed for meeting_id: m1"));
  // The next poll finds a failed run and changes nothing.
  EXPECT_EQ(get(), first);
}

// A pending row without a job looks the same whether its run was interrupted or is just being
// started. The reader must therefore take the start lock and look for the job again before it
// marks the run as failed.
TEST_F(ReadSaveTest, TheRepairWaitsForAStartHoldingTheLockAndSeesItsJob) {
  pending_over(R"({"markdown":"# Earlier"})");
  // A start command is between recording the run and registering its job.
  auto held = sc::SUMMARY_START_LOCK.try_lock();
  ASSERT_TRUE(held.has_value());
  std::string reply;
  std::thread reader([&] { reply = get(); });
  // Waits until the reader is queued on the lock, which shows it has already found the run without
  // a job. Registering earlier would let it see the job at its first look and never test the
  // second. The limit is 6000 rounds of 10 ms, about a minute.
  for (int i = 0; i < 6000 && sc::SUMMARY_START_LOCK.waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sc::SUMMARY_START_LOCK.waiting(), 1u);
  // Must come before the unlock. The other way round, the reader could get the lock first, find no
  // job and fail a run that is about to start.
  SummaryService::register_cancellation_token("m1", start_, "builtin-ai");
  held->unlock();
  // The reader thread writes reply, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(js(reply)["status"], "pending");
  // The row still says nearai from the earlier run, so this value can only have come from the
  // registered job.
  EXPECT_EQ(js(reply)["provider"], "builtin-ai");
  EXPECT_EQ(query_text("SELECT status FROM summary_processes WHERE meeting_id = 'm1'"), "PENDING");
}

TEST_F(ReadSaveTest, FailedAndCancelledRunsReadAsStored) {
  pending_over(R"({"markdown":"# Earlier"})");
  with_db([&](app_lib::database::Connection& db) -> std::expected<void, std::string> {
    auto f = repo::SummaryProcessesRepository::update_process_failed(db, "m1", start_, "Model returned nothing");
    // An error means the statement failed; a false value means no run matched this start time.
    // Both would leave the run pending and spoil the checks below.
    if (!f || !*f) return std::unexpected(std::string("not failed"));
    return {};
  });
  ordered_json reply = js(get());
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["error"], "Model returned nothing");
  EXPECT_EQ(reply["data"], js(R"({"markdown":"# Earlier"})"));
  // A provider is reported only while a job is running.
  EXPECT_FALSE(reply.contains("provider"));

  // 09:30:00.5 plus 60 seconds, with the fraction dropped, gives the 09:31:00.000000000Z expected
  // below.
  const DateTimeUtc second{start_.seconds + 60, 0};
  with_db([&](app_lib::database::Connection& db) -> std::expected<void, std::string> {
    // Starts over on a failed run. The notes that came back with the failure have to survive
    // another round of backup and return.
    if (auto r = repo::SummaryProcessesRepository::create_or_reset_process(db, "m1", second); !r) return r;
    auto c = repo::SummaryProcessesRepository::update_process_cancelled(db, "m1", second);
    if (!c || !*c) return std::unexpected(std::string("not cancelled"));
    return {};
  });
  reply = js(get());
  EXPECT_EQ(reply["status"], "cancelled");
  // The text comes from the repository, since the cancelling call is given no message.
  EXPECT_EQ(reply["error"], "Generation was cancelled by user");
  EXPECT_EQ(reply["start"], "2031-05-06T09:31:00.000000000Z");
  EXPECT_EQ(reply["data"], js(R"({"markdown":"# Earlier"})"));
}

TEST_F(ReadSaveTest, ALockedNotebookFailsTheRead) {
  close_notebook();
  // Only the prefix is compared, because the rest is the storage layer's own wording. A closed
  // notebook must not pass for an idle meeting.
  const std::string reply = get();
  EXPECT_TRUE(reply.starts_with("error: Failed to retrieve summary: ")) << reply;
}

TEST_F(ReadSaveTest, TheLogNeverCarriesTitlesOrNotes) {
  completed_with(R"({"markdown":"# zqxNOTESzqx"})", DateTimeUtc::now());
  // Captures from the lowest level up, since a leak in a trace message counts too.
  app_lib::common::log::CaptureSink sink(app_lib::common::log::Level::trace);
  EXPECT_EQ(js(get())["meetingName"], "Secret merger zqxTITLEzqx");
  EXPECT_EQ(save(R"({"markdown":"# zqxSAVEDzqx"})"), R"({"message":"Meeting summary saved successfully"})");
  // This text breaks off inside its string, so the read takes the parse failure path, where an
  // error message could easily quote the input.
  completed_with(R"({"markdown":"<think>zqxNOTESzqx)", DateTimeUtc::now());
  (void)get();
  // Guards against an empty pass: without a record that is known to be there, the search for zqx
  // would also succeed if nothing had been captured.
  bool saw_status = false;
  for (const auto& record : sink.records()) {
    EXPECT_EQ(record.message.find("zqx"), std::string::npos) << record.target << ": " << record.message;
    // The line says whether there is a title and data, not what they contain.
    if (record.message == "Summary status for m1: completed, has_data: true, meeting_name: present") saw_status = true;
  }
  EXPECT_TRUE(saw_status);
}

// --- The save command ----------------------------------------------------------

TEST_F(ReadSaveTest, SavingReplacesOnlyTheNotesAndTouchesTheMeeting) {
  pending_over(R"({"markdown":"# Earlier"})");
  // Reads one column of the m1 run as it is at the moment of the call, so the same helper serves
  // before and after the save.
  const auto before = [&](const char* column) {
    return query_text(std::string("SELECT ") + column + " FROM summary_processes WHERE meeting_id = 'm1'");
  };
  const auto status = before("status"), error = before("error"), start = before("start_time"),
             end = before("end_time"), backup = before("result_backup"),
             backup_at = before("result_backup_timestamp"), run_updated = before("updated_at");
  // Without a real backup, the later comparison would only show that NULL stayed NULL.
  ASSERT_EQ(backup, R"({"markdown":"# Earlier"})");
  // Member order is kept and the text is compact.
  const char* edited = R"({"summary_json":[{"type":"p","content":[{"text":"Ship it"}]}],"markdown":"# Edited"})";
  EXPECT_EQ(save(edited), R"({"message":"Meeting summary saved successfully"})");
  // Equal as text, with summary_json still ahead of markdown, so the editor's document isn't
  // reordered on its way to the row.
  EXPECT_EQ(before("result"), edited);
  EXPECT_EQ(before("status"), status);
  EXPECT_EQ(before("error"), error);
  EXPECT_EQ(before("start_time"), start);
  EXPECT_EQ(before("end_time"), end);
  EXPECT_EQ(before("result_backup"), backup);
  EXPECT_EQ(before("result_backup_timestamp"), backup_at);
  const auto run_now = before("updated_at");
  EXPECT_NE(run_now, run_updated);
  // The run and its meeting get the very same timestamp, so one save can't show two different
  // times.
  EXPECT_EQ(query_text("SELECT updated_at FROM meetings WHERE id = 'm1'"), run_now);
  EXPECT_EQ(query_text("SELECT updated_at FROM meetings WHERE id = 'm2'"), "2031-01-01T00:00:00+00:00");
}

TEST_F(ReadSaveTest, RefusedSavesWriteNothing) {
  completed_with(R"({"markdown":"# Kept"})", DateTimeUtc::now());
  // Taken once before the loop and compared once after it, so a write by any of the rows would
  // show.
  const auto result = query_text("SELECT result FROM summary_processes WHERE meeting_id = 'm1'");
  const auto updated = query_text("SELECT updated_at FROM meetings WHERE id = 'm1'");
  const std::string not_saved = "error: " + std::string(sc::kSummaryNotSaved);
  struct Case {
    const char* document;
    const char* meeting;
    std::string expected;
  };
  // Visible text doesn't help when a marker remains: "# Notes <think>" is refused like a blank
  // document. A bare string or a null is refused with the same message, not a parsing error.
  const Case cases[] = {
      {R"({"summary_json":[{"content":[{"text":"   "}]}]})", "m1", not_saved},
      {R"({"markdown":"<think>only reasoning</think>"})", "m1", not_saved},
      {R"({"markdown":"# Notes <think>"})", "m1", not_saved},
      {R"({"_section_order":["A"]})", "m1", not_saved},
      {R"("# Notes")", "m1", not_saved},
      {"null", "m1", not_saved},
      // Renderable, but no run row or no meeting: the transaction is undone.
      {R"({"markdown":"# Notes"})", "m2", "error: " + std::string(sc::kSaveNotFound)},
      {R"({"markdown":"# Notes"})", "gone", "error: " + std::string(sc::kSaveNotFound)},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.document, c.meeting), c.expected) << c.document;
  EXPECT_EQ(query_text("SELECT result FROM summary_processes WHERE meeting_id = 'm1'"), result);
  EXPECT_EQ(query_text("SELECT updated_at FROM meetings WHERE id = 'm1'"), updated);
  // m2 exists, so its own update could succeed before the missing run is noticed. The old
  // timestamp shows that no such half of the save remains.
  EXPECT_EQ(query_text("SELECT updated_at FROM meetings WHERE id = 'm2'"), "2031-01-01T00:00:00+00:00");
  // Still the m1 row alone: a save never creates a run for a meeting that has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 1);
}

TEST_F(ReadSaveTest, ASavedDocumentReadsBackAsCompleted) {
  completed_with(R"({"markdown":"# Model notes"})", DateTimeUtc::now());
  // Stops here on failure, since the read would then show the model's notes.
  ASSERT_EQ(save(R"({"summary_json":[{"text":"Edited by hand"}],"markdown":"# Edited"})"),
            R"({"message":"Meeting summary saved successfully"})");
  const ordered_json reply = js(get());
  EXPECT_EQ(reply["status"], "completed");
  // Clean notes come back as saved, without an added reasoning_stripped flag.
  EXPECT_EQ(reply["data"], js(R"({"summary_json":[{"text":"Edited by hand"}],"markdown":"# Edited"})"));
}

TEST_F(ReadSaveTest, AStorageErrorIsReportedAsItsText) {
  completed_with(R"({"markdown":"# Kept"})", DateTimeUtc::now());
  close_notebook();
  // The document is renderable, so it passes the content check and the failure has to come from
  // storage.
  const std::string reply = save(R"({"markdown":"# Notes"})");
  EXPECT_TRUE(reply.starts_with("error: ")) << reply;
  // A storage failure must stay distinct from both refusals, or the user would be told that the
  // meeting or the text was at fault.
  EXPECT_NE(reply, "error: " + std::string(sc::kSaveNotFound));
  EXPECT_NE(reply, "error: " + std::string(sc::kSummaryNotSaved));
}

}  // namespace
