/*
 * Checks how summary language codes are normalised, stored per meeting and detected from a held
 * transcript. The fixture creates one meeting, and its helpers run the save and get commands for a
 * chosen column, turning replies and errors into text. Saving passes through the same kind of
 * normalisation that the table test checks directly, and some tests read the row with SQL to see
 * what was really stored. The detection test needs no notebook: it fills a transcript session in
 * memory, finalises it under an ID and detects by that ID.
 */
#include <gtest/gtest.h>

#include "../api/support.h"
#include "confidential/session_store.h"
#include "database/repositories/meeting.h"
#include "summary/language_commands.h"

namespace {

namespace sc = app_lib::summary::commands;
using Column = sc::LanguageColumn;

// Surrounding white space is trimmed and letters are lowered, but the separator stays as given:
// `en_GB` becomes `en_gb`, not `en-gb`. Missing and blank input both succeed with no language,
// which is distinct from the error for an unsupported code.
TEST(NormaliseLanguage, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"", std::nullopt},
                                         {" \t ", std::nullopt},
                                         {" FR ", "fr"},
                                         {"en_GB", "en_gb"},
                                         {"zh-TW", "zh-tw"}}) {
    auto got = sc::normalise_language(c.in);
    ASSERT_TRUE(got.has_value()) << c.in.value_or("<none>") << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in.value_or("<none>");
  }
  // The message quotes the input untrimmed and in its own case, hence two spaces after the colon
  // and one at the end.
  EXPECT_EQ(sc::normalise_language(" Klingon ").error(), "Unsupported summary language code:  Klingon ");
}

class LanguageCommandsTest : public api_test::NotebookTest {
 protected:
  void SetUp() override {
    api_test::NotebookTest::SetUp();
    auto done = state_->db_manager.pool()->with_connection([&](app_lib::database::Connection& db) {
      return app_lib::database::repositories::MeetingsRepository::create_meeting(db, "lm-1", "Weekly",
                                                                                 app_lib::common::DateTimeUtc::now());
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // `language` is optional so that a caller can pass no language at all; a blank string ends up
  // the same way, as a null in the reply.
  std::string save(Column column, std::string id, std::optional<std::string> language) {
    auto out = run(sc::save_meeting_language(state_, column, std::move(id), std::move(language)));
    return out ? out->dump() : "error: " + out.error();
  }
  std::string get(Column column, std::string id) {
    auto out = run(sc::get_meeting_language(state_, column, std::move(id)));
    return out ? out->dump() : "error: " + out.error();
  }
};

TEST_F(LanguageCommandsTest, SavesReadsAndKeepsTheColumnsApart) {
  // The meeting exists but has no language yet, so the storage is `metadata` with a null language.
  // An unknown meeting also gives null, but with `local_fallback`.
  EXPECT_EQ(get(Column::summary_language, "lm-1"), R"({"language":null,"storage":"metadata"})");
  EXPECT_EQ(save(Column::summary_language, "lm-1", " FR "), R"({"language":"fr","storage":"metadata"})");
  EXPECT_EQ(save(Column::detected_summary_language, "lm-1", "de"), R"({"language":"de","storage":"metadata"})");
  EXPECT_EQ(get(Column::summary_language, "lm-1"), R"({"language":"fr","storage":"metadata"})");
  EXPECT_EQ(get(Column::detected_summary_language, "lm-1"), R"({"language":"de","storage":"metadata"})");
  // A blank value clears the column to SQL NULL and does not store an empty string. The detected
  // language must survive this, which the last read confirms.
  EXPECT_EQ(save(Column::summary_language, "lm-1", "  "), R"({"language":null,"storage":"metadata"})");
  EXPECT_EQ(query_text("SELECT summary_language FROM meetings WHERE id = 'lm-1'"), std::nullopt);
  EXPECT_EQ(get(Column::detected_summary_language, "lm-1"), R"({"language":"de","storage":"metadata"})");
}

// A valid code is stored first, so the check can tell a refused save that leaves the old value
// from one that clears it.
TEST_F(LanguageCommandsTest, UnsupportedCodeStoresNothing) {
  ASSERT_EQ(save(Column::detected_summary_language, "lm-1", "en"), R"({"language":"en","storage":"metadata"})");
  EXPECT_EQ(save(Column::detected_summary_language, "lm-1", "Xx "), "error: Unsupported summary language code: Xx ");
  EXPECT_EQ(query_text("SELECT detected_summary_language FROM meetings WHERE id = 'lm-1'"), "en");
}

TEST_F(LanguageCommandsTest, UnknownMeetingFallsBackToLocalStorage) {
  // An unknown meeting is not an error. The reply gives null and not the requested `fr`, because
  // nothing was stored; `storage` tells the caller to keep the choice itself.
  EXPECT_EQ(save(Column::summary_language, "nope", "fr"), R"({"language":null,"storage":"local_fallback"})");
  EXPECT_EQ(get(Column::detected_summary_language, "nope"), R"({"language":null,"storage":"local_fallback"})");
}

TEST_F(LanguageCommandsTest, StorageErrorsCarryTheCommandsPrefix) {
  close_notebook();
  // The save prefix depends on the column. The text after it is left open, since it comes from the
  // storage layer.
  EXPECT_TRUE(save(Column::summary_language, "lm-1", "fr").starts_with("error: Failed to save summary language: "));
  EXPECT_TRUE(save(Column::detected_summary_language, "lm-1", "fr")
                  .starts_with("error: Failed to save detected summary language: "));
  EXPECT_TRUE(
      get(Column::summary_language, "lm-1").starts_with("error: Failed to load meeting language preferences: "));
}

TEST(DetectCommand, UsesTheHeldTranscriptLines) {
  using app_lib::summary::language_detection::SummaryLanguageDetectionReason;
  EXPECT_EQ(sc::api_detect_transcript_summary_language("never-held").reason, SummaryLanguageDetectionReason::Empty);
  // The order matters: begin a session, record segments into it, then finalise it under the ID
  // that detection looks up.
  ASSERT_TRUE(app_lib::confidential::begin_session().has_value());
  const char* lines[] = {
      "The committee met on Tuesday morning to review the budget for the coming year.",
      "Everyone agreed that travel costs were far too high for a team of this size.",
      "The team will hold more of its planning meetings online from next month onwards.",
  };
  std::uint64_t seq = 0;
  for (const char* line : lines) {
    // The two times rise without overlapping: 0.0 and 1.5, then 2.0 and 3.5, then 4.0 and 5.5,
    // with `seq` counting from 0.
    ASSERT_TRUE(app_lib::confidential::record_segment({line, seq, seq * 2.0, seq * 2.0 + 1.5}).has_value());
    ++seq;
  }
  app_lib::confidential::finalize_active_session("held-1");
  const auto detection = sc::api_detect_transcript_summary_language("held-1");
  EXPECT_EQ(detection.language, "en");
  // Held transcripts live outside any fixture, so the test drops its own.
  app_lib::confidential::discard_transcript("held-1");
}

}  // namespace
