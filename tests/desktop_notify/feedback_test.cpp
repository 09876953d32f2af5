// The feedback form against a scripted HTTPS server on loopback: the input
// checks (which never reach the network), the exact request, the reply
// table with the redirect that is not followed and the 16,384-byte reply
// limit, and log lines that never carry the message or the address.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "feedback/feedback.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"
#include "vault/support.h"

namespace app_lib::feedback {
namespace {

using test_support::ScriptedServer;
using test_support::TestAuthority;
using vault_test::block_on;

// Drives send_feedback in-process against a local TLS server whose certificate comes from an
// authority made for the test. The fixture builds Options that point at that server, trust that
// authority and map the host name to loopback, while send and error_of block until the answer is
// there. A test scripts the server's behaviour by path before it posts, then checks the returned
// text, the requests the server recorded and the captured log lines.
constexpr char kHost[] = "forms.test";
constexpr char kPath[] = "/f/beta";
constexpr char kUnreachable[] = "Couldn\u2019t reach the feedback service. Check your connection and try again.";
constexpr char kUnexpected[] = "The feedback service gave an unexpected reply. Try again later.";
constexpr char kMalformed[] = "That doesn\u2019t look like an email address.";

class FeedbackTest : public ::testing::Test {
 protected:
  // The certificate is issued by ca_, so ca_ must stay declared before server_: members are
  // initialised in declaration order, whatever this list says.
  FeedbackTest() : server_(ca_.leaf_for(kHost)) {}

  // The URL names the host, not the address, because the certificate is issued for that name; the
  // resolve entry then leads it to 127.0.0.1. The port is read from the server at each call.
  Options options() {
    Options o;
    o.service = std::format("https://{}:{}", kHost, server_.port());
    o.form_id = "beta";
    o.client.resolve = {{kHost, server_.port(), "127.0.0.1"}};
    o.client.ca_file = ca_.write_root(dir_.path() / "root.pem").string();
    return o;
  }
  std::expected<void, std::string> send(std::string message, std::optional<std::string> email = std::nullopt) {
    return block_on(send_feedback(options(), std::move(message), std::move(email)));
  }
  // Folds success into the text "(sent)", so that a table can hold one expected string for both
  // outcomes.
  std::string error_of(std::string message, std::optional<std::string> email = std::nullopt) {
    auto sent = send(std::move(message), std::move(email));
    return sent ? std::string("(sent)") : sent.error();
  }

  fennelstow_test::TempDir dir_;
  TestAuthority ca_;
  ScriptedServer server_;
  common::log::CaptureSink sink_{common::log::Level::debug};
};

TEST_F(FeedbackTest, InputChecksComeBeforeTheNetwork) {
  // A good reply is ready even for input that must be refused: a check that let something through
  // would show up as "(sent)" and as a counted request.
  server_.reply(kPath, 200, R"({"ok":true})", "application/json");
  std::string astral;
  // U+1F600 takes four bytes in UTF-8, so this text is 20,000 bytes long but 5000 code points. It
  // is accepted as it stands and refused with one "!" more, which pins the limit to code points
  // rather than bytes.
  for (int i = 0; i < 5000; ++i) astral += "\U0001F600";
  struct Case {
    std::string message;
    std::optional<std::string> email;
    std::string result;
  };
  // The addresses fail for an empty part before the @, a missing @, a domain without a dot, and
  // white space, where U+00A0 and U+3000 count as well as the plain space. The last is 243 + 12 =
  // 255 characters, one more than the longest accepted below.
  const Case cases[] = {
      {" \n \t\n", std::nullopt, "Write a message first."},
      {"x" + std::string(5000, 'y'), std::nullopt, "Keep the message under 5000 characters."},
      {astral + "!", std::nullopt, "Keep the message under 5000 characters."},
      {"hi", "@a.b", kMalformed},
      {"hi", "ab", kMalformed},
      {"hi", "a@b", kMalformed},
      {"hi", "a b@c.d", kMalformed},
      {"hi", "a\u00a0b@c.d", kMalformed},
      {"hi", "a@c.d\u3000x", kMalformed},
      {"hi", std::string(243, 'a') + "@example.com", "That email address is too long."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.message, c.email), c.result) << c.message.substr(0, 20) << " " << c.email.value_or("-");
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // Accepted forms: each one post.
  EXPECT_EQ(error_of("  " + std::string(5000, 'y') + "\n "), "(sent)");
  EXPECT_EQ(error_of(astral), "(sent)");
  // A dot at either edge of the domain is enough; the check is looser than a full address grammar.
  EXPECT_EQ(error_of("hi", "a@b."), "(sent)");
  EXPECT_EQ(error_of("hi", "a@.b"), "(sent)");
  // 242 + 12 = 254 characters, the longest address that passes.
  EXPECT_EQ(error_of("hi", std::string(242, 'a') + "@example.com"), "(sent)");
  EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(FeedbackTest, TheRequestCarriesTheFormFieldsOnly) {
  server_.reply(kPath, 200, R"({"ok":true})", "application/json");
  ASSERT_TRUE(send("  Great app\n", " me@example.org  "));
  // A blank address counts as none given, so the post goes out instead of failing the address
  // check.
  ASSERT_TRUE(send("No address", "   "));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kPath);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compared as text, so the order of the fields is fixed too, and both values arrive trimmed.
  EXPECT_EQ(requests[0].body,
            R"x({"_subject":"Fennelstow beta feedback (v0.1.2)","email":"me@example.org","message":"Great app",)x"
            R"x("app_version":"0.1.2","platform":"linux x86_64"})x");
  // Without an address the email key is left out altogether, not sent as null or as an empty
  // string.
  EXPECT_EQ(requests[1].body,
            R"x({"_subject":"Fennelstow beta feedback (v0.1.2)","message":"No address","app_version":"0.1.2",)x"
            R"x("platform":"linux x86_64"})x");
  EXPECT_TRUE(sink_.contains(common::log::Level::info, "app_lib::feedback", "Feedback sent"));
  // The sink captures from debug level up, so a leak in a low-level line would be found as well.
  for (const auto& record : sink_.records()) {
    EXPECT_EQ(record.message.find("Great app"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("me@example.org"), std::string::npos) << record.message;
  }
}

TEST_F(FeedbackTest, ReplyTable) {
  struct Case {
    std::string path;
    std::string result;
  };
  server_.reply("/f/ok", 200, R"({"ok":true,"next":"/thanks"})", "application/json");
  server_.reply("/f/not-ok", 200, R"({"ok":false,"errors":[{"message":"spam"}]})", "application/json");
  server_.reply("/f/html", 200, "<html>Thanks!</html>", "text/html");
  server_.reply("/f/refused", 422, R"({"ok":false,"errors":[{"message":"bad"}]})", "application/json");
  server_.redirect("/f/moved", 302, "/f/ok");
  server_.reply("/f/large", 200, std::string(kReplyLimit + 1, ' '), "application/json");
  // 10,000 + 6,385 = 16,385 bytes, one over the limit. Neither chunk exceeds it alone, so the
  // limit must hold for the running total.
  server_.chunked("/f/large-chunked", {std::string(10'000, ' '), std::string(6'385, ' ')});
  // The JSON text is 11 bytes long, so the padding brings the reply to exactly 16,384 bytes, which
  // is still accepted.
  server_.reply("/f/exact", 200, R"({"ok":true})" + std::string(kReplyLimit - 11, ' '), "application/json");
  // A refusal is read too: over the limit it is an unexpected reply.
  server_.reply("/f/refused-large", 422, R"({"ok":false})" + std::string(kReplyLimit, ' '), "application/json");
  // Reason phrases come from the project's table, never from the server.
  const Case cases[] = {
      {"ok", "(sent)"},
      {"not-ok", kUnexpected},
      {"html", kUnexpected},
      {"refused", "The feedback service refused the message (422 Unprocessable Entity)."},
      {"moved", "The feedback service refused the message (302 Found)."},
      {"large", kUnexpected},
      {"large-chunked", kUnexpected},
      {"exact", "(sent)"},
      {"refused-large", kUnexpected},
  };
  for (const Case& c : cases) {
    Options o = options();
    // The form id becomes the last part of the path: "ok" posts to /f/ok.
    o.form_id = c.path;
    auto sent = block_on(send_feedback(o, "hi", std::nullopt));
    EXPECT_EQ(sent ? std::string("(sent)") : sent.error(), c.result) << c.path;
  }
  // The redirect was not followed.
  EXPECT_EQ(server_.request_count("/f/moved"), 1u);
  // The one request is the "ok" case's own; following the redirect would have made it two.
  EXPECT_EQ(server_.request_count("/f/ok"), 1u);
  EXPECT_TRUE(sink_.contains(common::log::Level::warn, "app_lib::feedback",
                             "Feedback service returned 200 with errors [\"spam\"]"));
  // The refusal's body was read before the status was judged: the log
  // carries the service's own messages.
  EXPECT_TRUE(sink_.contains(common::log::Level::warn, "app_lib::feedback",
                             "Feedback service returned 422 with errors [\"bad\"]"));
  EXPECT_TRUE(sink_.contains(common::log::Level::warn, "app_lib::feedback",
                             "Feedback service returned 302 with errors []"));
  // Other cases go over the limit too, so the line is picked out by the path it names.
  bool over_limit_logged = false;
  for (const auto& record : sink_.records()) {
    over_limit_logged = over_limit_logged || (record.message.starts_with("Feedback reply could not be read: ") &&
                                              record.message.find("/f/refused-large") != std::string::npos);
  }
  EXPECT_TRUE(over_limit_logged);
}

TEST_F(FeedbackTest, ServiceMessagesAreQuotedWithEscapes) {
  server_.reply(kPath, 200, R"({"ok":false,"errors":[{"message":"a\"b\nINFO forged"},{"x":1}]})", "application/json");
  EXPECT_EQ(error_of("hi"), kUnexpected);
  // The quote and the line break are escaped again in the log, so a service message cannot start a
  // line of its own. An error entry without a message is logged as an empty string.
  EXPECT_TRUE(sink_.contains(common::log::Level::warn, "app_lib::feedback",
                             R"(Feedback service returned 200 with errors ["a\"b\nINFO forged", ""])"));
}

TEST_F(FeedbackTest, NoServiceOrNoAnswerIsUnreachable) {
  server_.stall(kPath);
  Options o = options();
  // The server holds its answer back, so this timeout is what ends the call.
  o.timeout = std::chrono::milliseconds(300);
  auto sent = block_on(send_feedback(o, "hi", std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kUnreachable);
  server_.release();

  // Built before the stop, while the server still has its port to give.
  Options gone = options();
  server_.stop();
  EXPECT_EQ(block_on(send_feedback(gone, "hi", std::nullopt)).error(), kUnreachable);
  bool logged = false;
  for (const auto& record : sink_.records()) {
    // The port differs from run to run, so the match ends just before it.
    logged = logged || record.message.starts_with("Feedback could not be sent: Could not reach https://forms.test:");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace app_lib::feedback
