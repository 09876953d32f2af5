// Calls as the front end makes them: argument decoding in table order,
// missing state, unmatched names and the fixed answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "commands/arg_types.h"
#include "commands/table.h"
#include "common/json.h"
#include "shell/commands.h"
#include "support.h"

namespace app_lib {
namespace {

using nlohmann::ordered_json;
using shell::CommandResult;
namespace errors = shell::errors;


// The shell's own refusals all name the command in backquotes.
bool is_decoding_error(const std::string& error, std::string_view command) {
  // Searches for the phrase with both backquotes, so for `stop_recording` it looks for "command
  // `stop_recording`" and a longer name that starts the same way does not match. An error from a
  // command's own body counts as decoding passed as long as it lacks that phrase.
  return error.find("command `" + std::string(command) + "`") != std::string::npos;
}

// The application is built with the default services but never started, so the states found here
// are those that exist before start(), and no notebook state is among them. GoogleTest makes a new
// fixture for every test, so registered states do not carry over from one test to the next.
class DecodingTest : public ::testing::Test {
 protected:
  void SetUp() override { app.build(default_services()); }

  // Goes through invoke() and turns the asynchronous answer into a plain return value. The time
  // check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  CommandResult call(std::string command, shell::Payload payload) {
    auto future = app.app().invoke(std::move(command), std::move(payload));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  app_test::HeadlessApp app;
};

// Every row runs against the same application, in order, and expects the error of the first
// argument that fails. With {} the metadata command names `meetingId`, although the state is
// missing too; once `meetingId` is "m1", the same command names the state.
TEST_F(DecodingTest, DecodesInTableOrderAndAnswersTheFirstFailure) {
  // `error` holds either the full expected text or the kDecoded marker, which asks just that the
  // failure, if there is one, is not a decoding error.
  struct Case {
    std::string command;
    ordered_json args;
    std::string error;
  };
  // Decoding passed: what the body then answers is its own business.
  const std::string kDecoded = "(decoded)";
  // The command name passed in is for the reader of the table; the lambda ignores it and returns
  // the marker.
  const auto absent = [&](std::string_view) { return kDecoded; };
  // In these JSON initializers a list whose elements are all pairs starting with a string becomes
  // an object, and other lists become arrays: {{"meetingId", "m1"}} is an object, {1, 2} and {"a"}
  // are arrays. The reason inside an expected error is taken from the same `common` helpers
  // applied to the bad value, so the rows follow their wording.
  const std::vector<Case> cases = {
      // No notebook yet: the state is missing, after any argument before it.
      {"api_get_meetings", ordered_json::object(), errors::missing_state("state", "api_get_meetings")},
      {"api_get_meeting_metadata", ordered_json::object(), errors::missing_argument("meetingId", "api_get_meeting_metadata")},
      {"api_get_meeting_metadata", {{"meetingId", "m1"}}, errors::missing_state("state", "api_get_meeting_metadata")},
      {"api_get_meeting_metadata", {{"meetingId", nullptr}},
       errors::invalid_argument("meetingId", "api_get_meeting_metadata", common::get_string(ordered_json(nullptr)).error())},
      {"api_process_transcript", ordered_json::object(), errors::missing_argument("meetingId", "api_process_transcript")},
      {"api_process_transcript", {{"meetingId", "m"}}, errors::missing_state("state", "api_process_transcript")},
      {"api_save_custom_openai_config", {{"maxTokens", 3000000000LL}},
       errors::missing_state("state", "api_save_custom_openai_config")},
      // The structured argument of stop_recording.
      {"stop_recording", ordered_json::object(), errors::missing_argument("args", "stop_recording")},
      {"stop_recording", {{"args", ordered_json::object()}},
       errors::invalid_argument("args", "stop_recording", "missing field `save_path`")},
      {"stop_recording", {{"args", {{"save_path", 7}}}},
       errors::invalid_argument("args", "stop_recording", common::get_string(ordered_json(7)).error())},
      {"stop_recording", {{"args", {{"save_path", ""}, {"other", 1}}}}, absent("stop_recording")},
      // Optional keys: null is absent, extra keys are ignored, a wrong type is refused.
      {"start_recording", {{"micDeviceName", nullptr}, {"meetingName", "Weekly"}, {"unknown", {1, 2}}},
       absent("start_recording")},
      {"start_recording", {{"micDeviceName", 5}},
       errors::invalid_argument("micDeviceName", "start_recording", common::get_string(ordered_json(5)).error())},
      // States registered at start-up are found.
      {"initialize_parallel_processor", {{"maxWorkers", 1.5}},
       errors::invalid_argument("maxWorkers", "initialize_parallel_processor", common::get_u64(ordered_json(1.5)).error())},
      {"initialize_parallel_processor", {{"maxWorkers", 4}, {"memoryBudgetMb", nullptr}},
       absent("initialize_parallel_processor")},
      {"builtin_ai_is_model_ready", ordered_json::object(),
       errors::missing_argument("modelName", "builtin_ai_is_model_ready")},
      {"builtin_ai_is_model_ready", {{"modelName", "m"}, {"refresh", "yes"}},
       errors::invalid_argument("refresh", "builtin_ai_is_model_ready", common::get_bool(ordered_json("yes")).error())},
      {"get_notification_stats", ordered_json::object(), absent("get_notification_stats")},
      {"set_notification_consent", {{"consent", true}}, absent("set_notification_consent")},
      {"get_system_audio_monitoring_status", ordered_json::object(), absent("get_system_audio_monitoring_status")},
      // Numbers and lists.
      {"prepare_audio_chunks", {{"audioData", {0.5, "x"}}, {"sampleRate", 16000}},
       errors::invalid_argument("audioData", "prepare_audio_chunks", common::get_f32(ordered_json("x")).error())},
      {"prepare_audio_chunks", {{"audioData", {0.5}}, {"sampleRate", -1}},
       errors::invalid_argument("sampleRate", "prepare_audio_chunks", common::get_u32(ordered_json(-1)).error())},
      {"prepare_audio_chunks", {{"audioData", ordered_json::array()}, {"sampleRate", 16000}},
       absent("prepare_audio_chunks")},
      // Inline entries decode the same way.
      {"notes_set_queued_jobs", {{"meetingIds", "a"}},
       errors::invalid_argument("meetingIds", "notes_set_queued_jobs",
                                common::invalid_type(ordered_json("a"), "a sequence"))},
      {"notes_set_queued_jobs", {{"meetingIds", {"a"}}}, absent("notes_set_queued_jobs")},
      {"save_onboarding_status_cmd", {{"status", ordered_json::array()}},
       errors::invalid_argument("status", "save_onboarding_status_cmd",
                                common::invalid_type(ordered_json::array(), "struct OnboardingStatus"))},
      {"send_feedback", {{"message", "hi"}, {"purpose", {{"any", "shape"}}}}, absent("send_feedback")},
  };
  // A command that succeeds where a refusal is expected ends the test at the ASSERT, while a wrong
  // text is recorded and the loop goes on. Several rows share a command, so the failure messages
  // print the arguments too.
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    if (c.error == kDecoded) {
      // A success needs no further check. A failure is acceptable if it came from the body, for
      // instance because the command cannot do its work in this set-up.
      if (!result) {
        EXPECT_FALSE(is_decoding_error(result.error(), c.command)) << result.error();
      }
      continue;
    }
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args.dump();
  }
}

// Wrong case, a space on either side, the empty name and a name one letter short must each be
// refused, with the name repeated as it was sent. Nothing may be trimmed or folded before the
// lookup.
TEST_F(DecodingTest, NamesMatchExactly) {
  for (std::string name : {"Is_recording", "is_recording ", " is_recording", "IS_RECORDING", "", "is_recordin"}) {
    auto result = call(name, ordered_json::object());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), errors::not_found(name));
  }
  // The control: the exact spelling works, so the refusals above come from the spelling and not
  // from an absent command.
  auto exact = call("is_recording", ordered_json::object());
  EXPECT_TRUE(exact) << exact.error();
}

TEST_F(DecodingTest, TranscriptionStatusIsTheFixedIdleRecord) {
  // An empty object, a JSON null (what a default ordered_json holds) and raw bytes must give the
  // same answer, since this command reads no argument.
  for (shell::Payload payload : {shell::Payload(ordered_json::object()), shell::Payload(ordered_json()),
                                 shell::Payload(shell::RawBytes{{1, 2, 3}})}) {
    auto result = call("get_transcription_status", payload);
    ASSERT_TRUE(result) << result.error();
    // Compares the serialized text, so the order of the keys is part of the check.
    EXPECT_EQ(shell::result_text(*result), R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");
  }
}

TEST_F(DecodingTest, ByteBodiesSuitOnlyCommandsWithoutJsonArguments) {
  const shell::RawBytes bytes{{0xde, 0xad}};
  auto task = call("is_recording", bytes);
  EXPECT_TRUE(task) << task.error();
  auto inline_call = call("updates_take_completed", bytes);
  EXPECT_TRUE(inline_call) << inline_call.error();
  // This command has a JSON argument, and bytes cannot supply it. The refusal says so and names
  // the argument, instead of reporting it as missing.
  auto with_args = call("open_system_settings", bytes);
  ASSERT_FALSE(with_args);
  EXPECT_EQ(with_args.error(), errors::byte_payload("preferencePane", "open_system_settings"));
  // State decoding needs no payload, so the state is what is missing.
  auto state_first = call("api_get_meetings", bytes);
  ASSERT_FALSE(state_first);
  EXPECT_EQ(state_first.error(), errors::missing_state("state", "api_get_meetings"));
}

// Dispatches directly rather than through call(), because the test needs its own reply callback to
// count the answers.
TEST_F(DecodingTest, ATaskThatFailsToDecodeAnswersExactlyOnce) {
  // Shared with the callback, which may be held beyond the point where this function has taken its
  // first answer.
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto first = std::make_shared<std::promise<CommandResult>>();
  auto future = first->get_future();
  // Hides the fixture's call() for the rest of this test.
  shell::Invocation call;
  call.command = "stop_recording";
  call.payload = ordered_json::object();
  call.reply = shell::Reply("stop_recording", [answers, first](CommandResult result) {
    // fetch_add returns the count before the addition, so the first answer sees 0 and fills the
    // promise. A second would see 1 and just be counted; setting the promise again would throw and
    // hide what is being measured.
    if (answers->fetch_add(1) == 0) first->set_value(std::move(result));
  });
  app.app().commands().dispatch_or_reject(app.handle(), std::move(call));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(future.get());
  // The count is read after the shutdown, not right after the first answer, so that a late second
  // answer is counted too.
  app.runtime().shutdown();  // every task has ended
  EXPECT_EQ(answers->load(), 1);
}

// Decoding starts from the default record, in which every flag is true, and changes just the flags
// that are present.
TEST(ArgumentRecordsTest, ScrubOptionsReadMissingFlagsAsTrue) {
  using commands::ScrubOptions;
  EXPECT_EQ(ScrubOptions::decode(ordered_json::object()), (ScrubOptions{}));
  // `urls` is the third field, so {"urls": false} gives {true, true, false, true, true}; the
  // unknown key is ignored. The parentheses around the record keep the commas in its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(ScrubOptions::decode({{"urls", false}, {"other", 3}}), (ScrubOptions{true, true, false, true, true}));
  EXPECT_EQ(ScrubOptions::decode({{"emails", false}, {"phones", false}, {"urls", false}, {"numbers", false},
                                  {"names", false}}),
            (ScrubOptions{false, false, false, false, false}));
  // Null is a wrong type here. That differs from the optional command arguments above, where null
  // counts as absent.
  EXPECT_EQ(ScrubOptions::decode({{"names", nullptr}}).error(), common::get_bool(ordered_json(nullptr)).error());
  EXPECT_EQ(ScrubOptions::decode({{"emails", 0}}).error(), common::get_bool(ordered_json(0)).error());
  EXPECT_EQ(ScrubOptions::decode(ordered_json::array()).error(),
            common::invalid_type(ordered_json::array(), "struct ScrubOptions"));
}

// The key is matched in its underscore form. `savePath` is an unknown key: its number does no harm
// beside a good `save_path`, and it does not stand in for a missing one.
TEST(ArgumentRecordsTest, RecordingArgsNeedATextSavePath) {
  using commands::RecordingArgs;
  EXPECT_EQ(RecordingArgs::decode({{"save_path", "/tmp/x.wav"}, {"savePath", 1}})->save_path, "/tmp/x.wav");
  EXPECT_EQ(RecordingArgs::decode({{"savePath", "/tmp/x.wav"}}).error(), "missing field `save_path`");
  // A key that is present with null is reported as a wrong type, not as a missing field.
  EXPECT_EQ(RecordingArgs::decode({{"save_path", nullptr}}).error(), common::get_string(ordered_json(nullptr)).error());
  EXPECT_EQ(RecordingArgs::decode("x").error(), common::invalid_type(ordered_json("x"), "struct RecordingArgs"));
}

}  // namespace
}  // namespace app_lib
