// The profile commands against a loopback profile service.
#include "api/profile.h"

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "profile/support.h"

namespace app_lib::api {
namespace {

using namespace std::chrono_literals;
using common::log::CaptureSink;
using common::log::Level;
using nlohmann::ordered_json;
using profile_testing::LoopbackServer;
using profile_testing::run;
using profile_testing::RawServer;
using profile_testing::RefusingPort;
using profile_testing::SilentServer;

constexpr char kEmail[] = "ada@example.org";
// Written compactly and in the order in which to_json writes its members, so that the round trip
// can be compared as plain text.
constexpr char kFullProfile[] =
    R"({"id":"u-1","name":"Ada","email":"ada@example.org","company":"Engines","position":"Analyst",)"
    R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-02T00:00:00Z"})";

// A service that answers every request with one fixed reply.
struct Service {
  // The handler captures body, status and type by value, because it runs for later requests when
  // the constructor's parameters are gone.
  explicit Service(std::string body, int status = 200, std::string type = "application/json")
      : server([body, status, type](const httplib::Request&, httplib::Response& response) {
          response.status = status;
          response.set_content(body, type);
        }) {}
  // The address is valid only while this Service lives. The 5 seconds are an upper limit that a
  // loopback reply should not come near.
  ServiceTarget target() const { return {server.base(), 5s}; }
  LoopbackServer server;
};

// Looks through the captured records of each target and level, so a leaked address or token is
// found even if some other part of the program logged it.
bool any_record_contains(const CaptureSink& sink, std::string_view text) {
  for (const auto& record : sink.records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Compares the written text, so swapping two members fails even though the JSON would mean the
// same.
TEST(ProfileRecords, RequestBodiesKeepTheirMemberOrder) {
  EXPECT_EQ(common::dump_compact(ProfileRequest{"e"}.to_json()), R"({"email":"e"})");
  EXPECT_EQ(common::dump_compact(SaveProfileRequest{"i", "e"}.to_json()), R"({"id":"i","email":"e"})");
  EXPECT_EQ(common::dump_compact(UpdateProfileRequest{"e", "c", "p"}.to_json()),
            R"({"email":"e","company":"c","position":"p"})");
}

TEST(ProfileCommands, GetProfilePostsTheAddressAndAnswersTheProfile) {
  // Members out of order, an extra one and no name: the answer is in the
  // fixed order, without the extra, with name null.
  Service service(
      R"({"updated_at":"u","extra":[1,2],"email":"ada@example.org","id":"u-1","company":null,"created_at":"c","position":"P"})");
  // Created before the call, so that the records of the whole request are captured.
  CaptureSink sink;
  auto profile = run(api_get_profile(kEmail, "secret-token", service.target()));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(common::dump_compact(profile->to_json()),
            R"({"id":"u-1","name":null,"email":"ada@example.org","company":null,"position":"P","created_at":"c","updated_at":"u"})");

  auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/get-profile");
  EXPECT_EQ(seen[0].body, R"({"email":"ada@example.org"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");

  const std::string target(kLogTarget);
  // The 116 is the length of the reply as the service sent it, including the extra member, not of
  // the profile written back. The token appears only as the flag "true".
  const std::vector<std::string> expected = {
      "api_get_profile called for email: [redacted], auth_token: true",
      "Using hardcoded server URL: " + service.server.base(),
      "Making POST request to: " + service.server.base() + "/get-profile",
      "Adding authorization header",
      "Response status: 200 OK",
      "Response body: [redacted] (116 characters)",
  };
  // Compares the whole list, so an added, missing or reordered message under this target fails the
  // test.
  EXPECT_EQ(sink.messages(target), expected);
  EXPECT_FALSE(any_record_contains(sink, kEmail));
  EXPECT_FALSE(any_record_contains(sink, "secret-token"));
}

// With each optional member present, nothing may be lost or turned to null on the way through.
TEST(ProfileCommands, AFullProfileRoundTrips) {
  Service service(kFullProfile);
  auto profile = run(api_get_profile(kEmail, std::nullopt, service.target()));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(common::dump_compact(profile->to_json()), kFullProfile);
}

TEST(ProfileCommands, RepliesThatAreNotAProfileFailToParse) {
  // The cases cover each required member missing, wrong types for a required and an optional
  // member, a repeated member, an array in place of an object, and text that is not JSON. An
  // optional member may be null or absent, but false is still refused.
  const struct {
    std::string body;
    std::string error;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {R"({"email":"e","created_at":"c","updated_at":"u"})", "Failed to parse JSON: missing field `id`"},
      {R"({"id":"i","created_at":"c","updated_at":"u"})", "Failed to parse JSON: missing field `email`"},
      {R"({"id":"i","email":"e","updated_at":"u"})", "Failed to parse JSON: missing field `created_at`"},
      {R"({"id":"i","email":"e","created_at":"c"})", "Failed to parse JSON: missing field `updated_at`"},
      {R"({"id":7,"email":"e","created_at":"c","updated_at":"u"})",
       "Failed to parse JSON: invalid type: integer `7`, expected a string"},
      {R"({"id":"i","name":false,"email":"e","created_at":"c","updated_at":"u"})",
       "Failed to parse JSON: invalid type: boolean `false`, expected a string"},
      {R"({"id":"i","id":"j","email":"e","created_at":"c","updated_at":"u"})",
       "Failed to parse JSON: duplicate field `id`…"},
      {R"(["i","e"])", "Failed to parse JSON: invalid type: sequence, expected struct Profile"},
      {"", "Failed to parse JSON: …"},
      {"<html>not json</html>", "Failed to parse JSON: …"},
  };
  for (const auto& c : cases) {
    // A new server for each case, as a Service has one fixed reply.
    Service service(c.body);
    CaptureSink sink;
    auto profile = run(api_get_profile(kEmail, std::nullopt, service.target()));
    ASSERT_FALSE(profile) << c.body;
    if (c.error.ends_with("…")) {
      // The mark takes three bytes in UTF-8, so its size is computed instead of assuming one.
      // "Failed to parse JSON: …" has 25 bytes and leaves a prefix of 22.
      const std::string prefix = c.error.substr(0, c.error.size() - std::string_view("…").size());
      EXPECT_TRUE(profile.error().starts_with(prefix)) << c.body << " -> " << profile.error();
      // The parser's own wording is not fixed here, but there must be some text after the prefix.
      EXPECT_GT(profile.error().size(), prefix.size()) << c.body;
    } else {
      EXPECT_EQ(profile.error(), c.error) << c.body;
    }
    EXPECT_TRUE(any_record_contains(sink, "Failed to parse JSON: ")) << c.body;
  }
}

TEST(ProfileCommands, SaveAndUpdateAnswerWhateverJsonTheServiceSends) {
  // Each reply is already in compact form, so writing the parsed value again must give the same
  // bytes.
  const char* replies[] = {R"("saved")", "42", "null", R"({"ok":true,"n":[1,2]})"};
  for (const char* reply : replies) {
    Service service(reply);
    // The check below asks whether the command succeeded, not what the value is, so a JSON null
    // counts as a success.
    auto saved = run(api_save_profile("u-1", kEmail, "t", service.target()));
    ASSERT_TRUE(saved) << reply << ": " << saved.error();
    EXPECT_EQ(common::dump_compact(*saved), reply);
    auto updated = run(api_update_profile(kEmail, "Engines", "Analyst", "t", service.target()));
    ASSERT_TRUE(updated) << reply << ": " << updated.error();
    EXPECT_EQ(common::dump_compact(*updated), reply);

    // Both commands went to the same server, so the save is at index 0 and the update at index 1.
    auto seen = service.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/save-profile");
    EXPECT_EQ(seen[0].body, R"({"id":"u-1","email":"ada@example.org"})");
    EXPECT_EQ(seen[1].path, "/update-profile");
    EXPECT_EQ(seen[1].body, R"({"email":"ada@example.org","company":"Engines","position":"Analyst"})");
  }
}

TEST(ProfileCommands, WithoutATokenNoAuthorizationHeaderGoesOut) {
  Service service("{}");
  CaptureSink sink;
  // nullopt means no token at all. The request is still sent and only a warning tells of the
  // difference.
  auto saved = run(api_save_profile("u-1", kEmail, std::nullopt, service.target()));
  ASSERT_TRUE(saved) << saved.error();
  auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_TRUE(sink.contains(Level::warn, kLogTarget, "No auth token provided, making unauthenticated request"));
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget, "api_save_profile called for email: [redacted], auth_token: false"));
  EXPECT_FALSE(any_record_contains(sink, "Adding authorization header"));
}

TEST(ProfileCommands, AnEmptyTokenIsStillAToken) {
  // "Bearer " on the wire; the server trims the trailing blank.
  Service service("{}");
  CaptureSink sink;
  // The last text argument is the token: an empty string is a present value, unlike nullopt.
  // Company and position may be empty as well.
  ASSERT_TRUE(run(api_update_profile(kEmail, "", "", "", service.target())));
  auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].has_header("Authorization"));
  // Compares only the six letters of the scheme, because the blank after it does not survive the
  // server's trimming.
  EXPECT_EQ(seen[0].header("Authorization").substr(0, 6), "Bearer");
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget, "Adding authorization header"));
}

TEST(ProfileCommands, ErrorStatusesCarryTheRegisteredPhraseAndTheBody) {
  // The phrase comes from the status number; 599 has no registered one, so only the number is
  // given. An empty body still leaves the colon and blank. The 302 is reported as an error and not
  // followed.
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, "no such profile", "HTTP 404 Not Found: no such profile"},
      {404, "", "HTTP 404 Not Found: "},
      {500, R"({"detail":"boom"})", R"(HTTP 500 Internal Server Error: {"detail":"boom"})"},
      {401, "who?", "HTTP 401 Unauthorized: who?"},
      {599, "odd", "HTTP 599: odd"},
      {302, "", "HTTP 302 Found: "},
  };
  for (const auto& c : cases) {
    Service service(c.body, c.status, "text/plain");
    CaptureSink sink;
    auto profile = run(api_get_profile(kEmail, std::nullopt, service.target()));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error(), c.error);
    // The reply's text stays out of the log.
    if (!c.body.empty()) {
      // An empty body is left out above because a search for empty text succeeds in any record.
      EXPECT_FALSE(any_record_contains(sink, c.body)) << c.body;
    }
  }
}

TEST(ProfileCommands, BodiesThatBreakOffAreReadFailuresOrUnknownErrors) {
  {
    // Announces 50 bytes but sends only 6, so the status is fine and the failure shows while the
    // body is read.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"id\":");
    auto saved = run(api_save_profile("u", kEmail, std::nullopt, {server.base(), 5s}));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to read response: ")) << saved.error();
  }
  {
    // With an error status the status wins over the broken body: the partial text is dropped for
    // "Unknown error". The phrase is the registered one for 503, not the "Busy" that the server
    // sent.
    RawServer server("HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\npartial");
    auto saved = run(api_save_profile("u", kEmail, std::nullopt, {server.base(), 5s}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "HTTP 503 Service Unavailable: Unknown error");
  }
}

TEST(ProfileCommands, NoServiceOrNoAnswerIsAFailedRequest) {
  RefusingPort refusing;
  auto profile = run(api_get_profile(kEmail, std::nullopt, {refusing.base(), 5s}));
  ASSERT_FALSE(profile);
  EXPECT_TRUE(profile.error().starts_with("Request failed: ")) << profile.error();
  // The reason after the prefix depends on the system, so only its presence is checked.
  EXPECT_GT(profile.error().size(), std::string_view("Request failed: ").size());

  SilentServer silent;
  // The short limit keeps the test quick, since this request can end only by timing out.
  auto saved = run(api_save_profile("u", kEmail, std::nullopt, {silent.base(), 200ms}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Request failed: ")) << saved.error();
}

TEST(ProfileCommands, ALongReplyIsParsedWholeAndLoggedOnlyByLength) {
  // Written as JSON the 600 letters gain two quotes, which gives the 602 characters expected in
  // the log.
  const std::string long_text(600, 'x');
  Service service(common::dump_compact(ordered_json(long_text)));
  CaptureSink sink;
  auto saved = run(api_save_profile("u", kEmail, std::nullopt, service.target()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, ordered_json(long_text));
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget, "Response body: [redacted] (602 characters)"));
  // Ten letters in a row are enough to reveal even a shortened excerpt of the reply in the log.
  EXPECT_FALSE(any_record_contains(sink, "xxxxxxxxxx"));
}

TEST(ProfileCommands, AReplyWithInvalidUtf8IsDecodedLossily) {
  // The byte C3 opens a two-byte sequence, but the closing quote follows. Only that byte is
  // replaced, by U+FFFD (EF BF BD in UTF-8), and the quote still ends the string.
  Service service("\"caf\xC3\"", 200, "application/json");
  auto saved = run(api_save_profile("u", kEmail, std::nullopt, service.target()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, ordered_json("caf\xEF\xBF\xBD"));
}

TEST(MakeApiRequest, TheMethodIsUpperCasedAndCheckedBeforeSending) {
  Service service(R"({"ok":1})");
  // The bytes C5 BF are U+017F, the long s, whose upper case is a plain S. Upper-casing that
  // handles only ASCII would leave it unchanged and the method would be refused.
  const struct {
    const char* method;
    const char* sent;  // nullptr: refused
  } cases[] = {
      {"post", "POST"}, {"Get", "GET"}, {"put", "PUT"}, {"delete", "DELETE"},
      {"po\xC5\xBFt", "POST"},  // "poſt": full Unicode upper-casing
      {"PATCH", nullptr},       {"head", nullptr},     {"", nullptr},
  };
  std::vector<std::string> expected_methods;
  for (const auto& c : cases) {
    auto answer = run(make_api_request("/x", c.method, std::nullopt, "t", std::nullopt, service.target()));
    if (c.sent == nullptr) {
      ASSERT_FALSE(answer) << c.method;
      // The message repeats the method as the caller wrote it, so "head" is not shown as "HEAD",
      // and an empty method leaves nothing after the blank.
      EXPECT_EQ(answer.error(), std::string("Unsupported HTTP method: ") + c.method);
    } else {
      ASSERT_TRUE(answer) << c.method << ": " << answer.error();
      expected_methods.emplace_back(c.sent);
    }
  }
  std::vector<std::string> seen_methods;
  for (const auto& request : service.server.requests()) seen_methods.push_back(request.method);
  // The server must have seen exactly the five accepted methods in order, which also proves that
  // the three refused ones were never sent.
  EXPECT_EQ(seen_methods, expected_methods);
}

TEST(MakeApiRequest, ExtraHeadersFollowTheFixedOnes) {
  // A bare true is a complete JSON value, so the answer parses without being an object.
  Service service("true");
  auto answer = run(make_api_request("/extra", "POST", "{}", std::nullopt, ExtraHeaders{{"X-Trace", "abc"}},
                                 service.target()));
  ASSERT_TRUE(answer) << answer.error();
  auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Trace"), "abc");
  // The extra header is sent in addition to the fixed one and does not replace it.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST(ServerAddress, TheRealServiceIsFixedOnThisMachine) {
  CaptureSink sink;
  EXPECT_EQ(get_server_address(), "http://localhost:5167");
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget, "Using hardcoded server URL: http://localhost:5167"));
  // A target made without arguments waits up to 30 seconds; the tests above pass shorter limits of
  // their own.
  EXPECT_EQ(ServiceTarget{}.timeout, 30s);
}

}  // namespace
}  // namespace app_lib::api
