// The notes read and save commands as the front end reaches them: through
// the harness executable, over a notebook left behind by an earlier run of
// the application (one run still pending, as a quit mid-run leaves it).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/support.h"
#include "common/json.h"
#include "database/manager.h"
#include "shell/commands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace errors = app_lib::shell::errors;

// The unlock request below repeats this text inside its JSON, so the two have to be changed
// together.
constexpr std::string_view kPassphrase = "correct horse battery staple";
// Spelled out instead of taken from the application's constant, so rewording the message there
// means changing it here as well.
constexpr std::string_view kInterrupted =
    "These notes weren't finished: the app closed while they were being written, and the transcript was cleared "
    "from memory.";

using Harness = app_test::HarnessSession;

// Takes the result as JSON text, so a command without a result is written as "null"; failed()
// takes the bare message.
std::string ok(const std::string& result) { return app_test::answer_ok(result); }
std::string failed(std::string_view text) { return app_test::answer_failed(text); }

// The notebook as an earlier process left it.
void seed_notebook(const fs::path& data_dir) {
  // The three meetings cover a meeting with no run, a run left pending and a completed run. The
  // pending row has different notes in result and result_backup, so the test can see which of them
  // the repair returns. The \n in the completed notes stays a JSON escape, because the literal is
  // raw.
  app_test::seed_notebook(data_dir, kPassphrase, R"sql(
      INSERT INTO meetings (id, title, created_at, updated_at) VALUES
        ('idle', 'Kickoff zqxTITLEzqx', '2031-01-01T00:00:00+00:00', '2031-01-01T00:00:00+00:00'),
        ('left', 'Retro zqxTITLEzqx', '2031-01-01T00:00:00+00:00', '2031-01-01T00:00:00+00:00'),
        ('done', 'Planning zqxTITLEzqx', '2031-01-01T00:00:00+00:00', '2031-01-01T00:00:00+00:00');
      INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, end_time, result,
                                     result_backup, result_backup_timestamp, notes_provider) VALUES
        ('left', 'PENDING', '2031-05-06T09:30:00.500+00:00', '2031-05-06T09:30:00.500+00:00',
         '2031-05-06T09:30:00.500+00:00', NULL, '{"markdown":"# zqxLATEST"}', '{"markdown":"# Earlier"}',
         '2031-05-06T09:30:00.500+00:00', 'nearai'),
        ('done', 'completed', '2031-05-06T09:00:00+00:00', '2031-05-06T09:45:10+00:00',
         '2031-05-06T09:30:00+00:00', '2031-05-06T09:45:10+00:00',
         '{"markdown":"<think>zqxREASONING</think>\n# Plan","reasoning_stripped":false}', NULL, NULL, 'builtin-ai');
    )sql");
}

// The steps build on each other within one process: the completed meeting is read before it is
// overwritten, and the log is examined once the process has ended.
TEST(SummaryReadSaveHarnessTest, ReadRepairAndSaveThroughTheCommands) {
  app_test::TempDir dir;
  // A fatal failure in a helper only leaves the helper; this wrapper stops the test too.
  ASSERT_NO_FATAL_FAILURE(seed_notebook(dir / "data"));
  // Created after seeding, so that the executable finds the notebook in place.
  Harness h(dir.path());

  // Before the unlock there is no notebook state, so even a meeting that exists gets this failure.
  EXPECT_EQ(h.request("api_get_summary", R"({"meetingId":"done"})"),
            failed(errors::missing_state("state", "api_get_summary")));
  // Everything after this needs the open notebook, hence ASSERT.
  ASSERT_EQ(h.request("confidential_unlock_vault", R"({"passphrase":"correct horse battery staple"})"), ok("null"));

  // The extra authToken argument changes nothing in the reply.
  EXPECT_EQ(h.request("api_get_summary", R"({"meetingId":"idle","authToken":"t"})"),
            ok(R"({"status":"idle","meetingName":"Kickoff zqxTITLEzqx","meeting_id":"idle","start":null,)"
               R"("end":null,"data":null,"error":null})"));
  // The stored flag is false, but removing the block turns it to true. The start had no fraction
  // and still shows nine digits.
  EXPECT_EQ(h.request("api_get_summary", R"({"meetingId":"done"})"),
            ok(R"({"status":"completed","meetingName":"Planning zqxTITLEzqx","meeting_id":"done",)"
               R"("start":"2031-05-06T09:30:00.000000000Z","end":"2031-05-06T09:45:10+00:00",)"
               R"("data":{"markdown":"# Plan","reasoning_stripped":true},"error":null,"notes_provider":"builtin-ai"})"));

  // No job of this process works on the pending run: it is failed, with the
  // notes it replaced back in place.
  const std::string left = h.request("api_get_summary", R"({"meetingId":"left"})");
  auto reply = app_lib::common::parse_strict(left).value();
  // The lookups below need a result object to read from.
  ASSERT_EQ(reply["ok"], true) << left;
  EXPECT_EQ(reply["result"]["status"], "failed");
  EXPECT_EQ(reply["result"]["error"], kInterrupted);
  // These are the notes from the backup, not the zqxLATEST ones in the result column.
  EXPECT_EQ(reply["result"]["data"], app_lib::common::parse_strict(R"({"markdown":"# Earlier"})").value());
  EXPECT_EQ(reply["result"]["start"], "2031-05-06T09:30:00.500000000Z");
  // Seeded as NULL, so this value was written by the repair. It comes from the clock, which leaves
  // only its presence to check.
  EXPECT_FALSE(reply["result"]["end"].is_null());
  EXPECT_FALSE(reply["result"].contains("provider"));
  // Equal to the last byte, end time included: the second read finds a failed run and doesn't
  // repair it again.
  EXPECT_EQ(h.request("api_get_summary", R"({"meetingId":"left"})"), left);

  // Bad input is refused and loses nothing.
  EXPECT_EQ(h.request("api_save_meeting_summary", R"({"meetingId":"done"})"),
            failed(errors::missing_argument("summary", "api_save_meeting_summary")));
  EXPECT_EQ(h.request("api_save_meeting_summary",
                      R"({"meetingId":"done","summary":{"summary_json":[{"content":[{"text":"  "}]}]}})"),
            failed("Summary contains no visible content or model reasoning markers and was not saved."));
  // This meeting exists but has no run row to hold notes, and the answer is the same as for an
  // unknown meeting.
  EXPECT_EQ(h.request("api_save_meeting_summary",
                      R"({"meetingId":"idle","summary":{"markdown":"# Notes"}})"),
            failed("Meeting not found or can't convert the json"));
  // Still idle, so the refused save left no run behind.
  EXPECT_EQ(h.request("api_get_summary", R"({"meetingId":"idle"})"),
            ok(R"({"status":"idle","meetingName":"Kickoff zqxTITLEzqx","meeting_id":"idle","start":null,)"
               R"("end":null,"data":null,"error":null})"));

  EXPECT_EQ(h.request("api_save_meeting_summary",
                      R"({"meetingId":"done","summary":{"summary_json":[{"text":"Agreed"}],"markdown":"# Edited"}})"),
            ok(R"({"message":"Meeting summary saved successfully"})"));
  // The saved document replaced the old one whole, and the reasoning_stripped member went with it.
  // Status, times and provider still describe the run that wrote the first notes.
  EXPECT_EQ(h.request("api_get_summary", R"({"meetingId":"done"})"),
            ok(R"({"status":"completed","meetingName":"Planning zqxTITLEzqx","meeting_id":"done",)"
               R"("start":"2031-05-06T09:30:00.000000000Z","end":"2031-05-06T09:45:10+00:00",)"
               R"("data":{"summary_json":[{"text":"Agreed"}],"markdown":"# Edited"},"error":null,)"
               R"("notes_provider":"builtin-ai"})"));

  // Ends the process and checks its exit code before the log is read, so the log is complete.
  EXPECT_EQ(h.finish(), 0);
  const std::string log = h.log();
  // Finding this line first shows that the log was really captured, which gives the search for zqx
  // its meaning. Titles, reasoning and replaced notes all contain that needle, and the replies
  // above did carry the titles.
  EXPECT_NE(log.find("Marked an interrupted summary run as failed for meeting_id: left"), std::string::npos) << log;
  EXPECT_EQ(log.find("zqx"), std::string::npos) << log;
}

}  // namespace
