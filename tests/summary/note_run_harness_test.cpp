// The note-run start command as the front end reaches it: through the
// harness executable over a notebook an earlier run of the application left
// (its meeting's transcript is gone with that process, as after a quit).
#include <gtest/gtest.h>

#include <string>

#include "app/support.h"
#include "common/json.h"
#include "database/manager.h"
#include "shell/commands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace errors = app_lib::shell::errors;

constexpr std::string_view kPassphrase = "correct horse battery staple";

// Requests are given as their members after the id.
struct Harness : app_test::HarnessSession {
  using HarnessSession::HarnessSession;
  std::string request(const std::string& body) { return request_body(body); }
};

std::string failed(std::string_view text) { return app_test::answer_failed(text); }

void seed_notebook(const fs::path& data_dir) {
  app_test::seed_notebook(data_dir, kPassphrase,
                          "INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
                          "('m-1', 'Weekly', '2031-01-01T00:00:00+00:00', '2031-01-01T00:00:00+00:00')");
}

TEST(NoteRunHarnessTest, StartRefusalsThroughTheExecutable) {
  app_test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(seed_notebook(dir / "data"));
  Harness h(dir.path());
  const std::string start = R"("cmd":"api_process_transcript","args":{"meetingId":"m-1","model":"builtin-ai",)"
                            R"("modelName":"qwen3.5:2b")";

  EXPECT_EQ(h.request(start + "}"), failed(errors::missing_state("state", "api_process_transcript")));
  ASSERT_EQ(h.request(R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse battery staple"})"),
            R"({"ok":true,"result":null})");

  EXPECT_EQ(h.request(R"("cmd":"api_process_transcript","args":{"meetingId":"m-1","model":"ollama","modelName":"x"})"),
            failed("This build only uses a local notes model or a verified private cloud enclave. Other model "
                   "servers are disabled."));
  EXPECT_EQ(h.request(R"("cmd":"api_process_transcript","args":{"meetingId":"nope","model":"nearai","modelName":"x"})"),
            failed("Session no longer exists."));

  // A reduced scrub asks first, in the real dialog; declining ends the start.
  EXPECT_EQ(h.request(R"("shell":"script_dialogs","args":{"answers":[false]})"), R"({"ok":true,"result":null})");
  EXPECT_EQ(h.request(start + R"(,"scrubOptions":{"names":false}})"), failed("reduced-scrub-declined"));
  const std::string dialogs = h.request(R"("shell":"dialogs")");
  EXPECT_NE(dialogs.find("Keep identifying information?"), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("these will not be scrubbed from the transcript: names and personal details"),
            std::string::npos)
      << dialogs;

  // The meeting is there, its transcript is not: nothing is recorded.
  EXPECT_EQ(h.request(start + R"(,"customPrompt":"x","summaryLanguage":"de","authToken":"t"})"),
            failed("The transcript for this session is no longer available. Transcripts are kept in memory only, "
                   "never in your notebook. They're cleared when you save your notes, discard the session, lock "
                   "Fennelstow, or quit, so notes cannot be regenerated for it."));
  const std::string summary = h.request(R"("cmd":"api_get_summary","args":{"meetingId":"m-1"})");
  EXPECT_NE(summary.find(R"("status":"idle")"), std::string::npos) << summary;

  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
