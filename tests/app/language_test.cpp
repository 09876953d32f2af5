// The process-wide transcription language, from its first use on. Alone in
// its executable so that nothing sets it before the first check.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "shell/commands.h"
#include "support.h"

namespace app_lib {
namespace {

using nlohmann::ordered_json;

TEST(LanguagePreferenceTest, StartsAsAutoTranslateAndStoresWhatTheFrontEndSends) {
  EXPECT_EQ(get_language_preference_internal(), "auto-translate");

  common::log::CaptureSink sink;
  app_test::HeadlessApp app;
  app.build(default_services());

  auto set = app.call("set_language_preference", {{"language", "fr"}, {"ignored", true}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, nullptr);
  EXPECT_EQ(get_language_preference_internal(), "fr");
  EXPECT_TRUE(sink.contains(common::log::Level::info, "app_lib", "Setting language preference to: fr"));

  // Not checked: an empty or odd text is kept as sent.
  ASSERT_TRUE(app.call("set_language_preference", {{"language", ""}}));
  EXPECT_EQ(get_language_preference_internal(), "");
  ASSERT_TRUE(app.call("set_language_preference", {{"language", "xx-Nonsense"}}));
  EXPECT_EQ(get_language_preference_internal(), "xx-Nonsense");

  auto missing = app.call("set_language_preference", ordered_json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), shell::errors::missing_argument("language", "set_language_preference"));
  auto null = app.call("set_language_preference", {{"language", nullptr}});
  ASSERT_FALSE(null);
  EXPECT_EQ(get_language_preference_internal(), "xx-Nonsense");
}

}  // namespace
}  // namespace app_lib
