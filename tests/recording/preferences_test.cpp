// The stored recording preferences and the capture back-end setting, through
// the command table of the application.
#include <gtest/gtest.h>

#include "audio/backend_config.h"
#include "support.h"

namespace {

namespace backend = app_lib::audio::capture::backend_config;
using recording_test::Session;

// Answers are compared with this as compact JSON text, so key order, explicit nulls and spacing
// all count. The view covers a whole string literal, which is why data() can serve below as a
// terminated C string.
constexpr std::string_view kDefaultRecord =
    R"({"preferred_mic_device":null,"preferred_system_device":null,"use_microphone":true,"capture_system_audio":true,"system_audio_backend":"coreaudio"})";

// The live back end sits behind the global BACKEND_CONFIG(), not in the fixture's application, so
// a change made by one test outlasts that test's app unless it is put back.
class Preferences : public Session {
 protected:
  void TearDown() override {
    // SavedRecordsKeepTheirTextAndApplyOnlyAValidBackEnd leaves ScreenCaptureKit live. Without
    // this reset, a later test in the same process would read "screencapturekit" where
    // kDefaultRecord says "coreaudio".
    backend::set_current_backend(backend::AudioCaptureBackend::CoreAudio);
    Session::TearDown();
  }
  // Returns the answer as compact JSON. A refused call is recorded as a non-fatal failure and
  // gives an empty string, so callers that parse the result rely on the call having succeeded.
  std::string get() {
    auto answer = call("get_recording_preferences");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? answer->dump() : std::string();
  }
  void store_raw(const std::string& json) {
    recording_test::fs::create_directories(app_.data_dir());
    app_test::write_file(app_.data_dir() / "recording_preferences.json", R"({"preferences":)" + json + "}");
  }
};

TEST_F(Preferences, FreshInstallAnswersTheDefaultRecord) { EXPECT_EQ(get(), kDefaultRecord); }

TEST_F(Preferences, StoredRecordsAreReadFieldByFieldOrFallBackWhole) {
  struct Case {
    const char* stored;
    const char* loaded;
  };
  const Case cases[] = {
      // Missing keys read as on; the live back end replaces whatever was stored.
      {R"({"use_microphone": false})",
       R"({"preferred_mic_device":null,"preferred_system_device":null,"use_microphone":false,"capture_system_audio":true,"system_audio_backend":"coreaudio"})"},
      {R"j({"preferred_mic_device": "Desk (input)", "system_audio_backend": "screencapturekit", "extra": [1]})j",
       R"j({"preferred_mic_device":"Desk (input)","preferred_system_device":null,"use_microphone":true,"capture_system_audio":true,"system_audio_backend":"coreaudio"})j"},
      // A wrong type anywhere drops the whole record, not just the field.
      {R"({"preferred_mic_device": 7, "use_microphone": false})", kDefaultRecord.data()},
      {R"({"use_microphone": "no"})", kDefaultRecord.data()},
      {R"([1, 2])", kDefaultRecord.data()},
  };
  // Each case gets an application of its own, so no record or data folder carries over to the
  // next.
  for (const Case& c : cases) {
    app_test::HeadlessApp fresh;
    fresh.build(app_lib::default_services());
    fresh.start();
    recording_test::fs::create_directories(fresh.data_dir());
    // Written after start() and before the first call, so the case passes only if the command
    // picks up the file at that point. The case's text becomes the value of the "preferences" key:
    // the first one gives {"preferences":{"use_microphone": false}}.
    app_test::write_file(fresh.data_dir() / "recording_preferences.json", std::string(R"({"preferences":)") + c.stored + "}");
    auto answer = fresh.call("get_recording_preferences");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->dump(), c.loaded) << c.stored;
  }
  // Reading never applies a stored back end.
  EXPECT_EQ(backend::BACKEND_CONFIG().get(), backend::AudioCaptureBackend::CoreAudio);
}

// The steps build on each other: the first save makes ScreenCaptureKit live, and the later saves
// must leave it so.
TEST_F(Preferences, SavedRecordsKeepTheirTextAndApplyOnlyAValidBackEnd) {
  // Takes the record by value, so the test can change one field of its own copy and send it again.
  auto set = [this](nlohmann::ordered_json record) {
    return call("set_recording_preferences", {{"preferences", std::move(record)}});
  };
  // preferred_system_device is left out on purpose: the stored text below must still carry it, as
  // null.
  nlohmann::ordered_json record = {{"preferred_mic_device", "Desk (input)"},
                                   {"use_microphone", true},
                                   {"capture_system_audio", false},
                                   {"system_audio_backend", "SCREENCAPTUREKIT"}};
  ASSERT_TRUE(set(record).has_value());
  // The upper-case spelling still selects the back end, so the name is matched without regard to
  // case.
  EXPECT_EQ(backend::BACKEND_CONFIG().get(), backend::AudioCaptureBackend::ScreenCaptureKit);
  auto file = app_lib::common::parse_strict(app_test::read_file(app_.data_dir() / "recording_preferences.json"));
  ASSERT_TRUE(file.has_value());
  // The file keeps "SCREENCAPTUREKIT" as sent, while the answer to get() gives the live back end
  // in its own lower-case spelling.
  EXPECT_EQ((*file)["preferences"].dump(),
            R"j({"preferred_mic_device":"Desk (input)","preferred_system_device":null,"use_microphone":true,"capture_system_audio":false,"system_audio_backend":"SCREENCAPTUREKIT"})j");
  EXPECT_EQ(nlohmann::ordered_json::parse(get())["system_audio_backend"], "screencapturekit");

  // A text naming no back end is stored as received and changes nothing live.
  record["system_audio_backend"] = " coreaudio";
  // The leading space is enough to make the name unknown: the text is not trimmed before it is
  // matched. Had it been accepted, the live back end would have gone back to CoreAudio.
  ASSERT_TRUE(set(record).has_value());
  EXPECT_EQ(backend::BACKEND_CONFIG().get(), backend::AudioCaptureBackend::ScreenCaptureKit);
  EXPECT_EQ(nlohmann::ordered_json::parse(get())["system_audio_backend"], "screencapturekit");
  // A null back end is accepted as well and, like the unknown text, leaves the live setting alone.
  record["system_audio_backend"] = nullptr;
  ASSERT_TRUE(set(record).has_value());
  EXPECT_EQ(backend::BACKEND_CONFIG().get(), backend::AudioCaptureBackend::ScreenCaptureKit);

  // A record of the wrong shape is refused and stores nothing.
  auto refused = set({{"use_microphone", 3}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(nlohmann::ordered_json::parse(get())["use_microphone"], true);
}

TEST_F(Preferences, AFailedWriteIsReported) {
  // The data folder's parent is a regular file, so the write cannot succeed
  // (also for root).
  app_test::HeadlessApp blocked;
  recording_test::fs::create_directories(blocked.dir());
  // The file takes the place of the data folder before build() and start() run, so neither can
  // find or create a folder there.
  app_test::write_file(blocked.dir() / "data", "not a folder");
  blocked.build(app_lib::default_services());
  blocked.start();
  // The record itself is well formed, so the refusal comes from the write and not from the shape
  // check.
  auto answer = blocked.call("set_recording_preferences",
                             {{"preferences", {{"use_microphone", false}, {"capture_system_audio", true}}}});
  ASSERT_FALSE(answer.has_value());
  // Only the prefix is fixed; the failure's own text follows it and is left open.
  EXPECT_TRUE(answer.error().starts_with("Failed to save recording preferences: ")) << answer.error();
}

}  // namespace
