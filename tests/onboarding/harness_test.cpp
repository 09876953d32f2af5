// The onboarding commands as the front end reaches them: through the
// harness executable on a temporary data folder.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/support.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kHarness = HARNESS_PATH;

using Harness = fennelstow_test::JsonHarness;

// Objects of ordered_json compare as ordered sequences, so the order "ok" then "result" is part of
// what each comparison with this value checks.
ordered_json ok(ordered_json result) { return {{"ok", true}, {"result", std::move(result)}}; }
// Takes the answer by value, so the caller's object keeps its id. With the id gone, an answer can
// be compared whole with ok().
ordered_json without_id(ordered_json answer) {
  answer.erase("id");
  return answer;
}

TEST(OnboardingHarnessTest, LifecycleThroughTheCommands) {
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  Harness h(kHarness, data, dir / "harness.log");

  EXPECT_EQ(without_id(h.request("get_onboarding_status")), ok(nullptr));

  // The old last_updated is there to be replaced: the check below can tell a stamp set on saving
  // from one copied out of the request.
  ordered_json progress = {{"version", "2.0"},
                           {"completed", false},
                           {"current_step", 2},
                           {"model_status", {{"parakeet", "not_downloaded"}, {"summary", "not_downloaded"}}},
                           {"last_updated", "1999-01-01T00:00:00Z"},
                           {"system_audio_skipped", true}};
  EXPECT_EQ(without_id(h.request("save_onboarding_status_cmd", {{"status", progress}})), ok(nullptr));
  ordered_json got = h.request("get_onboarding_status");
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["result"]["current_step"], 2);
  EXPECT_EQ(got["result"]["system_audio_skipped"], true);
  // The stamp comes from the harness's own clock, so the test pins just its replacement and its
  // numeric UTC offset, not its value.
  const std::string stamp = got["result"]["last_updated"];
  EXPECT_NE(stamp, "1999-01-01T00:00:00Z");
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;

  // A step outside 0..255 fails in argument reading and writes nothing.
  const std::string before = app_test::read_file(data / "onboarding-status.json");
  // Works on a copy, because the valid progress is sent again at the end as the stale save. Cut to
  // eight bits, 300 would become 44, a plausible step, so a refusal shows that the range is
  // checked.
  ordered_json bad = progress;
  bad["current_step"] = 300;
  ordered_json refused = h.request("save_onboarding_status_cmd", {{"status", bad}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("status"), std::string::npos) << refused.dump();
  EXPECT_EQ(app_test::read_file(data / "onboarding-status.json"), before);

  // Completion needs the open notebook; without it nothing is written.
  ordered_json locked = h.request("complete_onboarding", {{"model", "gemma3:1b"}});
  EXPECT_EQ(locked["ok"], false);
  // Comparing the bytes also covers last_updated, so even a rewrite with the same progress would
  // show.
  EXPECT_EQ(app_test::read_file(data / "onboarding-status.json"), before);

  ASSERT_EQ(without_id(h.request("confidential_unlock_vault", {{"passphrase", "correct horse"}})), ok(nullptr));
  EXPECT_EQ(without_id(h.request("complete_onboarding", {{"model", "gemma3:1b"}})), ok(nullptr));
  // Completion raises the step from 2 to 4 and fills in model_status, while system_audio_skipped
  // is carried over from the saved progress.
  got = h.request("get_onboarding_status");
  ASSERT_EQ(got["ok"], true);
  EXPECT_EQ(got["result"]["version"], "2.0");
  EXPECT_EQ(got["result"]["completed"], true);
  EXPECT_EQ(got["result"]["current_step"], 4);
  EXPECT_EQ(got["result"]["model_status"],
            ordered_json({{"parakeet", "downloaded"}, {"summary", "downloaded"}, {"selected_summary_model", "gemma3:1b"}}));
  EXPECT_EQ(got["result"]["system_audio_skipped"], true);

  ordered_json config = h.request("api_get_model_config");
  ASSERT_EQ(config["ok"], true) << config.dump();
  EXPECT_EQ(config["result"]["provider"], "builtin-ai");
  EXPECT_EQ(config["result"]["model"], "gemma3:1b");
  EXPECT_EQ(config["result"]["whisperModel"], "large-v3");
  ordered_json speech = h.request("api_get_transcript_config");
  ASSERT_EQ(speech["ok"], true) << speech.dump();
  EXPECT_EQ(speech["result"]["provider"], "parakeet");
  EXPECT_EQ(speech["result"]["model"], "parakeet-tdt-0.6b-v3-int8");

  // A stale progress save is a success that changes nothing.
  const std::string completed = app_test::read_file(data / "onboarding-status.json");
  // The ignored save answers exactly like a real one, so the file is what shows the difference:
  // step 2 and completed false must not reach it.
  EXPECT_EQ(without_id(h.request("save_onboarding_status_cmd", {{"status", progress}})), ok(nullptr));
  EXPECT_EQ(app_test::read_file(data / "onboarding-status.json"), completed);

  EXPECT_EQ(without_id(h.request("reset_onboarding_status_cmd")), ok(nullptr));
  // After a reset the answer is null again, as on the first request, and not a default record.
  EXPECT_EQ(without_id(h.request("get_onboarding_status")), ok(nullptr));
}

}  // namespace
