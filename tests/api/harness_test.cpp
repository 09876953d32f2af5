// The meeting and settings commands through the real harness executable,
// after the notebook has been unlocked the way the front end does it.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"
#include "database/manager.h"
#include "shell/commands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace errors = app_lib::shell::errors;

const std::string kHarness = HARNESS_PATH;
// Encrypts the seeded notebook. The confidential_unlock_vault requests below spell the same words
// out in their JSON, so a change here alone would make both tests fail at the unlock.
constexpr std::string_view kPassphrase = "correct horse battery staple";

using Harness = app_test::HarnessSession;

// Takes a result already written as JSON text, so null is passed as "null" and a string needs its
// own quotes. Answers are compared as whole strings, which makes key order and spacing part of
// what is checked.
std::string ok(const std::string& result) { return app_test::answer_ok(result); }
std::string failed(std::string_view text) { return app_test::answer_failed(text); }

// Writes meetings into the notebook the harness will unlock.
void seed_notebook(const fs::path& data_dir) {
  // The two rows differ on purpose: m1 has SQLite's own time form, a length and finished notes but
  // no folder, while m2 has RFC 3339 times and a folder but neither length nor notes. Together
  // they cover both time forms and both the null and the filled side of each optional field.
  app_test::seed_notebook(data_dir, kPassphrase, R"sql(
      INSERT INTO meetings (id, title, created_at, updated_at, folder_path, duration_seconds) VALUES
        ('m1', 'Budget review', '2025-01-02 03:04:05', '2025-01-02 03:04:05', NULL, 1800.5),
        ('m2', 'Standup', '2025-03-01T09:00:00+00:00', '2025-03-01T09:00:00+00:00', '/notes/standup', NULL);
      INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
        ('m1', 'completed', '2025-01-02T04:00:00+00:00', '2025-01-02T04:00:00+00:00',
         '{"markdown":"Budget approved for Q3"}');
    )sql");
}

// Each test gets its own directory and its own harness session, so nothing saved in one test is
// seen by the other.
class NotebookHarnessTest : public ::testing::Test {
 protected:
  // Seeding comes first because the harness unlocks the notebook it finds. The macro returns from
  // SetUp when seeding fails, so no harness is started, and GoogleTest then skips the test body,
  // which would otherwise dereference an empty optional.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(seed_notebook(dir_.path() / "data"));
    harness_.emplace(dir_.path());
  }

  // Declared before harness_ so that it is destroyed after it: the session ends while its
  // directory still exists.
  app_test::TempDir dir_;
  std::optional<Harness> harness_;
};

// One session runs through the whole test, and later answers depend on earlier requests: the
// rename and the delete below change what the final list shows.
TEST_F(NotebookHarnessTest, MeetingCommandsAfterUnlocking) {
  Harness& h = *harness_;
  // Before the unlock there is no notebook state to hand to the command, so it fails with the
  // missing-state text, naming itself.
  EXPECT_EQ(h.request("api_get_meetings"), failed(errors::missing_state("state", "api_get_meetings")));
  EXPECT_EQ(h.request("confidential_unlock_vault", R"({"passphrase":"correct horse battery staple"})"), ok("null"));

  // Newest first, so m2 from March precedes m1 from January. The stored '2025-01-02 03:04:05' is
  // answered as 2025-01-02T03:04:05+00:00.
  EXPECT_EQ(h.request("api_get_meetings", R"({"authToken":"t"})"),
            ok(R"([{"id":"m2","title":"Standup","created_at":"2025-03-01T09:00:00+00:00","duration_seconds":null,)"
               R"("preview":null},{"id":"m1","title":"Budget review","created_at":"2025-01-02T03:04:05+00:00",)"
               R"("duration_seconds":1800.5,"preview":"Budget approved for Q3"}])"));
  // Lower-case q3 finds "Q3" in the notes. The timestamp here is the stored text, not the RFC 3339
  // form that the list gives.
  EXPECT_EQ(h.request("api_search_transcripts", R"({"query":"q3"})"),
            ok(R"([{"id":"m1","title":"Budget review","matchContext":"Budget approved for Q3",)"
               R"("timestamp":"2025-01-02 03:04:05"}])"));
  EXPECT_EQ(h.request("api_get_meeting", R"({"meetingId":"m1"})"),
            ok(R"({"id":"m1","title":"Budget review","created_at":"2025-01-02T03:04:05+00:00",)"
               R"("updated_at":"2025-01-02T03:04:05+00:00"})"));
  EXPECT_EQ(h.request("api_get_meeting_metadata", R"({"meetingId":"m2"})"),
            ok(R"({"id":"m2","title":"Standup","created_at":"2025-03-01T09:00:00+00:00",)"
               R"("updated_at":"2025-03-01T09:00:00+00:00","folder_path":"/notes/standup"})"));
  // An id of blanks alone counts as empty and is refused before it could be reported as not found.
  EXPECT_EQ(h.request("api_get_meeting_metadata", R"({"meetingId":"  "})"),
            failed("Failed to retrieve meeting metadata: encountered unexpected or invalid data: "
                   "meeting_id cannot be empty"));
  EXPECT_EQ(h.request("api_save_meeting_title", R"({"meetingId":"m2","title":"Daily standup"})"),
            ok(R"({"message":"Meeting title saved successfully"})"));
  EXPECT_EQ(h.request("api_save_meeting_title", R"({"meetingId":"m9","title":"x"})"),
            failed("No meeting found with id m9"));
  EXPECT_EQ(h.request("api_delete_meeting", R"({"meetingId":"m1"})"),
            ok(R"({"status":"success","message":"Meeting deleted successfully"})"));
  // The first delete removed the row, so repeating it is an error and not a second success.
  EXPECT_EQ(h.request("api_delete_meeting", R"({"meetingId":"m1"})"),
            failed("Meeting not found or could not be deleted: m1"));
  EXPECT_EQ(h.request("api_get_meeting", R"({"meetingId":"m1"})"),
            failed("Failed to retrieve meeting: no rows returned by a query that expected to return at least one row"));
  const std::string after = h.request("api_get_meetings");
  EXPECT_THAT(after, HasSubstr(R"("title":"Daily standup")"));
  EXPECT_THAT(after, Not(HasSubstr(R"("id":"m1")")));
  EXPECT_EQ(h.request("api_search_transcripts", R"({"query":"   "})"), ok("[]"));

  // WEXITSTATUS means something only for a process that exited by itself, hence the ASSERT on
  // WIFEXITED before it is read.
  const int status = h.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Neither search sent an authToken, which is why the record says false. The text of the first
  // search, q3, must not show up in the log.
  EXPECT_THAT(h.log(), HasSubstr("api_search_transcripts called with query: '[redacted]', auth_token: false"));
  EXPECT_THAT(h.log(), Not(HasSubstr("q3")));
}

TEST_F(NotebookHarnessTest, SettingsCommandsAfterUnlocking) {
  Harness& h = *harness_;
  EXPECT_EQ(h.request("api_get_model_config"), failed(errors::missing_state("state", "api_get_model_config")));
  EXPECT_EQ(h.request("confidential_unlock_vault", R"({"passphrase":"correct horse battery staple"})"), ok("null"));

  // The unlock wrote the defaults: the built-in model.
  EXPECT_THAT(h.request("api_get_model_config"), ::testing::StartsWith(R"({"ok":true,"result":{"provider":"builtin-ai",)"));
  // The key in this refused request matters too: the log check at the end of the test looks for
  // it.
  EXPECT_EQ(h.request("api_save_model_config",
                      R"({"provider":"openai","model":"gpt","whisperModel":"large-v3","apiKey":"sk-secret"})"),
            failed("This build only uses a local notes model or a verified private cloud enclave. Other model "
                   "servers are disabled."));
  EXPECT_EQ(h.request("api_save_model_config", R"({"provider":"builtin-ai","model":"qwen3.5:2b",)"
                                               R"("whisperModel":"large-v3","ollamaEndpoint":"http://localhost:11434"})"),
            ok(R"({"status":"success","message":"Model configuration saved successfully"})"));
  // Reads back what was just saved. No apiKey was sent, so the record shows null rather than
  // leaving the field out.
  EXPECT_EQ(h.request("api_get_model_config"),
            ok(R"({"provider":"builtin-ai","model":"qwen3.5:2b","whisperModel":"large-v3","apiKey":null,)"
               R"("ollamaEndpoint":"http://localhost:11434"})"));
  EXPECT_EQ(h.request("api_get_api_key", R"({"provider":"gemini"})"),
            failed("encountered unexpected or invalid data: Invalid provider: gemini"));

  // 32-bit reals keep their short form from argument to stored record.
  EXPECT_EQ(h.request("api_save_custom_openai_config",
                      R"({"endpoint":"https://llm.example.com/v1/","apiKey":"sk-secret","model":"m",)"
                      R"("maxTokens":256,"temperature":0.7,"topP":0.95})"),
            ok(R"({"status":"success","message":"Custom OpenAI configuration saved successfully"})"));
  // Exact text catches widening: 0.7 held as a 32-bit real and printed as a 64-bit one would read
  // 0.699999988079071.
  EXPECT_EQ(h.request("api_get_custom_openai_config"),
            ok(R"({"endpoint":"https://llm.example.com/v1/","apiKey":"sk-secret","model":"m","maxTokens":256,)"
               R"("temperature":0.7,"topP":0.95})"));
  // Zero is the largest whole number below the allowed minimum of 1.
  EXPECT_EQ(h.request("api_save_custom_openai_config", R"({"endpoint":"https://h","model":"m","maxTokens":0})"),
            failed("Max tokens must be at least 1"));
  EXPECT_EQ(h.request("api_test_custom_openai_connection", R"({"endpoint":"ftp://h","model":"m"})"),
            failed("Endpoint must start with http:// or https://"));

  // Nothing has saved a transcript configuration yet, so these are the defaults.
  EXPECT_EQ(h.request("api_get_transcript_config"),
            ok(R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})"));
  EXPECT_EQ(h.request("api_save_transcript_config", R"({"provider":"groq","model":"whisper","apiKey":"gsk-secret"})"),
            ok(R"({"status":"success","message":"Transcript configuration saved successfully"})"));
  // An explicit null authToken is accepted just like a missing one.
  EXPECT_EQ(h.request("api_get_transcript_config", R"({"authToken":null})"),
            ok(R"({"provider":"groq","model":"whisper","apiKey":"gsk-secret"})"));
  // The result is a bare JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(h.request("api_get_transcript_api_key", R"({"provider":"groq"})"), ok(R"("gsk-secret")"));

  const int status = h.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(h.log(), HasSubstr("✅ Successfully saved custom OpenAI config for endpoint: https://llm.example.com"));
  // Every key sent above ends in "secret", so this one search covers sk-secret and gsk-secret, in
  // refused and accepted requests alike.
  EXPECT_THAT(h.log(), Not(HasSubstr("secret")));
}

}  // namespace
