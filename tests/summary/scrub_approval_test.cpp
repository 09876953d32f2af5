/*
 * Tests the consent step for notes made with some scrubbing switched off. Pure helpers come first:
 * the question's wording, the approval store and the scrubbing of a custom prompt. Then the whole
 * confirm command runs against a real notebook, with a scripted asker in place of the user.
 * Approvals sit behind free functions, not in an object a test owns, so every test uses ids of its
 * own. A confirmation is checked afterwards by taking the approval it should have left.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../api/support.h"
#include "database/repositories/meeting.h"
#include "summary/scrub_approval.h"
#include "summary/start_guards.h"

namespace {

using app_lib::confidential::ScrubOptions;
namespace sc = app_lib::summary::commands;
using Clock = sc::ScrubClock;

constexpr ScrubOptions kAll{};
// Flags are positional: the first is email addresses and the last is names and personal details,
// so only the latter is off here.
constexpr ScrubOptions kNoNames{true, true, true, true, false};

TEST(ScrubQuestion, ListsTheUnscrubbedCategoriesInOrder) {
  const std::string local = sc::notes_destination("builtin-ai", "Gemma 3 1B");
  EXPECT_EQ(local, "the local notes model Gemma 3 1B on this device");
  EXPECT_EQ(sc::notes_destination("nearai", "glm"),
            "the private cloud model glm, which runs outside this device in a verified secure enclave");
  // With nothing switched off there is nothing to ask, which shows as nullopt and not as an empty
  // string.
  EXPECT_EQ(sc::reduced_scrub_confirmation(kAll, local, "T"), std::nullopt);
  EXPECT_EQ(sc::reduced_scrub_confirmation(kNoNames, local, "Weekly sync"),
            "Notes for \"Weekly sync\": these will not be scrubbed from the transcript: names and personal details. "
            "They will be sent to the local notes model Gemma 3 1B on this device and may appear in your saved notes.");
  // Names lead the sentence although their flag is last in the struct. An empty title still gets
  // its quotes.
  EXPECT_EQ(sc::reduced_scrub_confirmation(ScrubOptions{false, false, false, false, false}, "X", ""),
            "Notes for \"\": these will not be scrubbed from the transcript: names and personal details, email "
            "addresses, phone numbers, links, ID, card and account numbers. They will be sent to X and may appear in "
            "your saved notes.");
}

// Times are passed in, so the three-hour lifetime is tested without sleeping.
TEST(ScrubApprovals, OneUseExactMatchAndLifetime) {
  const auto t0 = Clock::now();
  sc::record_scrub_approval("ap-1", kNoNames, "builtin-ai", "m", t0);
  EXPECT_TRUE(sc::take_scrub_approval("ap-1", kNoNames, "builtin-ai", "m", t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(sc::take_scrub_approval("ap-1", kNoNames, "builtin-ai", "m", t0));  // used up

  struct Case {
    const char* name;
    ScrubOptions flags;
    const char* provider;
    const char* model;
    Clock::duration age;
    bool honoured;
  };
  // The approval must match in model, provider and flags. Its lifetime excludes the end point: 3 h
  // is 10,800 s, so 10,799,999 ms still counts and 10,800 s does not.
  const std::vector<Case> cases = {
      {"other model", kNoNames, "builtin-ai", "m2", {}, false},
      {"other provider", kNoNames, "nearai", "m", {}, false},
      {"other flags", ScrubOptions{false, true, true, true, false}, "builtin-ai", "m", {}, false},
      {"just under three hours", kNoNames, "builtin-ai", "m", std::chrono::milliseconds(10'799'999), true},
      {"exactly three hours", kNoNames, "builtin-ai", "m", std::chrono::seconds(10'800), false},
  };
  for (const Case& c : cases) {
    // Recorded afresh for each case, because even a mismatched or expired attempt uses the
    // approval up.
    sc::record_scrub_approval("ap-2", kNoNames, "builtin-ai", "m", t0);
    EXPECT_EQ(sc::take_scrub_approval("ap-2", c.flags, c.provider, c.model, t0 + c.age), c.honoured) << c.name;
    // Taken in every case.
    EXPECT_FALSE(sc::take_scrub_approval("ap-2", kNoNames, "builtin-ai", "m", t0)) << c.name;
  }
  sc::record_scrub_approval("ap-3", kNoNames, "builtin-ai", "m", t0);
  sc::clear_scrub_approval("ap-3");
  EXPECT_FALSE(sc::take_scrub_approval("ap-3", kNoNames, "builtin-ai", "m", t0));
}

TEST(ScrubApprovals, CustomPromptIsTrimmedAndScrubbed) {
  EXPECT_EQ(sc::scrubbed_custom_prompt(std::nullopt, kAll), "");
  EXPECT_EQ(sc::scrubbed_custom_prompt("   \n ", kAll), "");
  EXPECT_EQ(sc::scrubbed_custom_prompt("  Mail ann@example.com please ", kAll), "Mail [EMAIL] please");
  // With only the email flag off the address stays, but the text is still trimmed.
  EXPECT_EQ(sc::scrubbed_custom_prompt(" Mail ann@example.com", ScrubOptions{false, true, true, true, true}),
            "Mail ann@example.com");
}

class ConfirmScrubTest : public api_test::NotebookTest {
 protected:
  // An ASSERT returns only from this helper, which must therefore return void; the test's body
  // goes on after a failure.
  void add_meeting(std::string_view id, std::string_view title) {
    auto done = state_->db_manager.pool()->with_connection([&](app_lib::database::Connection& db) {
      return app_lib::database::repositories::MeetingsRepository::create_meeting(db, id, title,
                                                                                 app_lib::common::DateTimeUtc::now());
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Asks nothing; records the questions and answers `answer`.
  sc::ScrubAsker asker(bool answer) {
    // The coroutine reads `this` and `answer` through the closure, so the closure must outlive the
    // awaitable it returned.
    return [this, answer](std::string question) -> boost::asio::awaitable<bool> {
      questions.push_back(std::move(question));
      co_return answer;
    };
  }

  std::expected<void, std::string> confirm(std::string meeting, std::string provider,
                                           std::optional<ScrubOptions> options, sc::ScrubAsker ask) {
    // The model is fixed, so a later take must name "Model X" to match.
    return run(sc::api_confirm_notes_scrub(state_, std::move(meeting), std::move(provider), "Model X", options,
                                           std::move(ask)));
  }

  std::vector<std::string> questions;
};

TEST_F(ConfirmScrubTest, FullScrubNeedsNoQuestion) {
  add_meeting("cs-1", "Weekly");
  // Absent options count as a full scrub. The asker would decline, so success also shows that it
  // was not consulted.
  EXPECT_TRUE(confirm("cs-1", "builtin-ai", std::nullopt, asker(false)).has_value());
  EXPECT_TRUE(confirm("cs-1", "nearai", kAll, asker(false)).has_value());
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(sc::take_scrub_approval("cs-1", kAll, "builtin-ai", "Model X"));  // nothing recorded
}

TEST_F(ConfirmScrubTest, RefusalsComeInOrder) {
  add_meeting("cs-2", "Weekly");
  EXPECT_EQ(confirm("cs-2", "openai", kNoNames, asker(true)).error(), sc::kProviderRefused);
  // Provider ids are compared case-sensitively.
  EXPECT_EQ(confirm("cs-2", "BuiltIn-AI", kNoNames, asker(true)).error(), sc::kProviderRefused);
  EXPECT_EQ(confirm("no-such-meeting", "builtin-ai", kNoNames, asker(true)).error(), "Session no longer exists.");
  auto blank = confirm("  ", "builtin-ai", kNoNames, asker(true));
  ASSERT_FALSE(blank.has_value());
  EXPECT_NE(blank.error().find("meeting_id cannot be empty"), std::string::npos) << blank.error();
  // The asker would have agreed, yet all four refusals came before any question.
  EXPECT_TRUE(questions.empty());
  // A failed command released its start mark.
  EXPECT_TRUE(sc::StartInFlight::acquire("no-such-meeting").has_value());
}

TEST_F(ConfirmScrubTest, ApprovalIsRecordedAndADeclineKeepsTheEarlierOne) {
  add_meeting("cs-3", "Board");
  ASSERT_TRUE(confirm("cs-3", "nearai", kNoNames, asker(true)).has_value());
  // Must stop the test on failure, since questions[0] is read next.
  ASSERT_EQ(questions.size(), 1u);
  // Only the id was passed in, so the title comes from the stored meeting.
  EXPECT_NE(questions[0].find("Notes for \"Board\""), std::string::npos);
  EXPECT_NE(questions[0].find("the private cloud model Model X, which"), std::string::npos);
  EXPECT_EQ(confirm("cs-3", "nearai", kNoNames, asker(false)).error(), "reduced-scrub-declined");
  // This approval dates from the first confirmation; the declined second one neither replaced nor
  // removed it.
  EXPECT_TRUE(sc::take_scrub_approval("cs-3", kNoNames, "nearai", "Model X"));
}

TEST_F(ConfirmScrubTest, ASecondConfirmationWhileTheQuestionIsOpenIsRefused) {
  add_meeting("cs-4", "Standup");
  // Stays empty if the asker never runs, which tells that apart from a refused inner call.
  std::optional<std::expected<void, std::string>> nested;
  auto ask = [&](std::string) -> boost::asio::awaitable<bool> {
    // The first question is still open here.
    nested = co_await sc::api_confirm_notes_scrub(state_, "cs-4", "builtin-ai", "Model X", kNoNames, asker(true));
    co_return true;
  };
  EXPECT_TRUE(confirm("cs-4", "builtin-ai", kNoNames, ask).has_value());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->error(), "summary-start-pending");
  // The refused inner call did not disturb the outer one, whose approval is recorded once its
  // asker answers.
  EXPECT_TRUE(sc::take_scrub_approval("cs-4", kNoNames, "builtin-ai", "Model X"));
}

TEST_F(ConfirmScrubTest, ClosedNotebookIsRefused) {
  add_meeting("cs-5", "Standup");
  // Closed only after the meeting is added, as the insert needs the open database.
  close_notebook();
  EXPECT_EQ(confirm("cs-5", "builtin-ai", kNoNames, asker(true)).error(), "Unlock your notebook first.");
}

}  // namespace
