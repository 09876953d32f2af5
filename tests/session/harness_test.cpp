// The session commands as the front end reaches them: the real harness
// executable, JSON lines in and out, with and without an open notebook.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"
#include "shell/commands.h"

namespace app_lib {
namespace {

namespace errors = shell::errors;
using nlohmann::ordered_json;

// The end time is written 0.0, not 0, because answers are compared as exact text.
constexpr std::string_view kZeroStats = R"({"segment_count":0,"word_count":0,"last_audio_end_time":0.0})";

using app_test::answers::ok;
using app_test::answers::error;
TEST(SessionCommandsHarness, AnswersBeforeAndAfterTheNotebookOpens) {
  app_test::TempDir dir;
  app_test::HarnessLines h(dir.path());
  // The first four commands work without a notebook: they need only the in-memory store, and an
  // unknown meeting gives false or null, not an error.
  EXPECT_EQ(h.request(1, R"("cmd":"confidential_get_session_stats")"), ok(1, kZeroStats));
  EXPECT_EQ(h.request(2, R"("cmd":"confidential_has_transcript","args":{"meetingId":"meeting-x"})"), ok(2, "false"));
  EXPECT_EQ(h.request(3, R"("cmd":"confidential_transcript_summary","args":{"meetingId":"meeting-x"})"),
            ok(3, "null"));
  EXPECT_EQ(h.request(4, R"("cmd":"confidential_discard_transcript","args":{"meetingId":"meeting-x"})"),
            ok(4, "false"));
  // A missing argument is reported by the name the front end uses, meetingId.
  EXPECT_EQ(h.request(5, R"("cmd":"confidential_has_transcript","args":{})"),
            error(5, errors::missing_argument("meetingId", "confidential_has_transcript")));
  // The title is valid here, so the error comes only from the notebook state, which does not exist
  // until the unlock below.
  EXPECT_EQ(h.request(6, R"("cmd":"confidential_finalize_session","args":{"meetingTitle":"Standup"})"),
            error(6, errors::missing_state("state", "confidential_finalize_session")));

  // Unlocking supplies that state, and from here on the finalise command can run.
  EXPECT_EQ(h.request(7, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse battery staple"})"),
            ok(7, "null"));
  // Nothing was recorded: no meeting, empty id, zero statistics, and the
  // same answer again.
  const std::string empty = R"({"meeting_id":"","stats":)" + std::string(kZeroStats) + "}";
  EXPECT_EQ(h.request(8, R"("cmd":"confidential_finalize_session","args":{"meetingTitle":"Standup"})"),
            ok(8, empty));
  // The new title changes nothing, because there is still no session to name.
  EXPECT_EQ(h.request(9, R"("cmd":"confidential_finalize_session","args":{"meetingTitle":"Other"})"), ok(9, empty));
  // A title of the wrong type is refused rather than converted to text.
  EXPECT_EQ(h.request(10, R"("cmd":"confidential_finalize_session","args":{"meetingTitle":7})"),
            error(10, errors::invalid_argument("meetingTitle", "confidential_finalize_session",
                                               "invalid type: integer `7`, expected a string")));

  int status = 0;
  // No unread answers may be left over: the exit line is all that remains.
  EXPECT_EQ(h.finish(status), std::vector<std::string>{R"({"exit":0})"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace app_lib
