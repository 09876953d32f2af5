// The custom OpenAI-compatible server check against real loopback servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/speech_settings.h"
#include "api/support.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"

namespace {

using api_test::text_of;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace api = app_lib::api;
namespace custom_server = app_lib::api::custom_server;
namespace log = app_lib::common::log;

// A failed check reaches these comparisons through text_of with "error: " in front, so the
// expected texts carry that prefix. They are compared whole, and a change of wording in the
// checked code has to be repeated here.
constexpr std::string_view kCouldNotConnect =
    "error: Could not connect to endpoint. Please verify the URL is correct and the server is running.";
// Expected when a reply parses as JSON but has the wrong shape. A reply that does not parse gets a
// different message, which quotes the parser and the body.
constexpr std::string_view kNotOpenAI =
    "error: Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array "
    "or 'message.content' / 'message.reasoning_content' field.";
constexpr std::string_view kWrongScheme = "error: Endpoint must start with http:// or https://";

// Runs one connection test to its end on a fresh single-threaded runtime. The call blocks the
// test's thread, so a server that has to answer must run on another thread. The model is fixed as
// "gpt-oss", and the expected request bodies and log lines rely on that name.
api::JsonResult check(std::string endpoint, std::optional<std::string> key, api::ConnectionTestOptions options = {}) {
  auto runtime = app_lib::runtime::Runtime::current_thread();
  return runtime.block_on(api::api_test_custom_openai_connection(std::move(endpoint), std::move(key), "gpt-oss",
                                                                 std::move(options)));
}

// One request as the server saw it.
struct Seen {
  std::string path;
  std::string body;
  std::string content_type;
  // Unset means that the header was absent, which differs from a header sent with an empty value.
  std::optional<std::string> authorization;
};

// A loopback HTTP server answering every POST with a set status and body.
class ChatServer {
 public:
  // The handler is installed first, then the port is bound on this thread so that port_ is known
  // before anyone asks for url(). Waiting until the server is ready means the destructor's stop()
  // meets a running server even if a test ends at once.
  ChatServer() {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        // The handler runs on the server's own threads while tests read seen_ from theirs. The
        // inner scope releases the lock before the reply is filled in.
        std::lock_guard lock(mutex_);
        Seen seen{request.path, request.body, request.get_header_value("Content-Type"), std::nullopt};
        // get_header_value gives an empty string for a missing header, so presence is tested
        // separately to keep absent and empty apart.
        if (request.has_header("Authorization")) seen.authorization = request.get_header_value("Authorization");
        seen_.push_back(std::move(seen));
      }
      response.status = status_;
      response.set_content(body_, content_type_);
    });
    // Binding to any free port lets several servers and test processes run side by side without
    // agreeing on a number.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~ChatServer() {
    // stop() makes listen_after_bind return, which lets the join finish. The join has to come
    // before the members go, because destroying a joinable std::thread ends the process.
    server_.stop();
    thread_.join();
  }

  // Sets the reply for later requests. These fields are not covered by the mutex, so call it only
  // while no request is in flight; the tests do so between blocking checks.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  std::string url(std::string_view path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can inspect it while the server keeps
  // running.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string body_ = R"({"choices":[{"message":{"role":"assistant","content":"Hello"}}]})";
  std::string content_type_ = "application/json";
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A raw listening socket on a free loopback port.
class RawListener {
 public:
  // Leaves sin_port at zero, so the kernel picks a free port, and getsockname then reads it back
  // in network byte order. The checks use EXPECT because the ASSERT macros return from the
  // function, which a constructor does not allow.
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes incoming connections by itself, even if nobody calls
    // accept. The silent server test depends on this.
    EXPECT_EQ(::listen(fd_, 8), 0);
    // getsockname reads this as the buffer's capacity and overwrites it with the address's length,
    // so it must be set beforehand.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Frees the port early while port_ and url() stay usable. Setting fd_ to -1 keeps the destructor
  // from closing the same number again, which by then could belong to another descriptor.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether the client's failure was logged (with its own text).
bool logged_client_failure(const log::CaptureSink& sink) {
  for (const auto& record : sink.records()) {
    // The length comparison demands some text after the fixed prefix. With starts_with alone, a
    // record that gave no cause would pass.
    if (record.level == log::Level::error && record.target == "app_lib::api::api" &&
        record.message.starts_with("❌ Custom OpenAI connection test failed: ") &&
        record.message.size() > std::string_view("❌ Custom OpenAI connection test failed: ").size()) {
      return true;
    }
  }
  return false;
}

// --- Pieces -------------------------------------------------------------

TEST(CustomServerPieces, CompletionsUrlDropsEveryTrailingSlash) {
  EXPECT_EQ(custom_server::completions_url("http://h/v1///"), "http://h/v1/chat/completions");
  EXPECT_EQ(custom_server::completions_url("https://h"), "https://h/chat/completions");
  EXPECT_EQ(custom_server::completions_url("https://h/v1"), "https://h/v1/chat/completions");
  // With nothing but slashes the base becomes empty, and the result is the bare path.
  EXPECT_EQ(custom_server::completions_url("///"), "/chat/completions");
}

TEST(CustomServerPieces, RequestBodyIsFixed) {
  // The quotes in the model name must come out escaped. The comparison also fixes the key order,
  // and "max_tokens":5} at the end is what the raw socket test waits for to know that the body is
  // complete.
  EXPECT_EQ(custom_server::request_body("gpt \"x\""),
            R"({"model":"gpt \"x\"","messages":[{"role":"user","content":"Hi"}],"max_tokens":5})");
}

TEST(CustomServerPieces, KeysTravelOnlyOverTlsOrInsideThisComputer) {
  struct Case {
    std::string_view url;
    // The address a key may be sent to, possibly rewritten; unset means that the key must not be
    // sent.
    std::optional<std::string_view> send_to;
  };
  const Case cases[] = {
      {"https://llm.example.com/v1/chat/completions", "https://llm.example.com/v1/chat/completions"},
      {"https://not a host/chat/completions", "https://not a host/chat/completions"},
      {"http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.9.9.9/chat/completions", "http://127.9.9.9/chat/completions"},
      {"http://localhost:11434/v1/chat/completions", "http://localhost:11434/v1/chat/completions"},
      {"http://LOCALHOST/chat/completions", "http://localhost/chat/completions"},
      {"http://[::1]:8000/chat/completions", "http://[::1]:8000/chat/completions"},
      // The host checked is the host contacted: normalised forms go out.
      {"http://0x7f.1/chat/completions", "http://127.0.0.1/chat/completions"},
      {"http://llm.example.com/v1/chat/completions", std::nullopt},
      {"http://10.0.0.5:8000/chat/completions", std::nullopt},
      {"http://127.0.0.1.example.com/chat/completions", std::nullopt},
      {"http://localhost.example.com/chat/completions", std::nullopt},
      {"http://127.0.0.1@example.com/chat/completions", std::nullopt},
      {"http://example.com\\@127.0.0.1/chat/completions", std::nullopt},
      {"http://[::ffff:127.0.0.1]/chat/completions", std::nullopt},
      {"http://not a host/chat/completions", std::nullopt},
      {"http:/chat/completions", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = custom_server::key_safe_url(c.url);
    // The view points into the string held by got, so got has to stay alive until the comparison
    // is done.
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.send_to);
  }
}

TEST(CustomServerPieces, ReplyShapeNeedsAFirstChoiceMessageWithContent) {
  struct Case {
    std::string_view reply;
    bool valid;
  };
  // Only the first choice counts: a valid message in second place does not help. Its message must
  // be an object with a content or reasoning_content key, whose value may be null or even a
  // number.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"Hi"}}]})", true},
      {R"({"choices":[{"message":{"content":null}}]})", true},
      {R"({"choices":[{"message":{"reasoning_content":null}}]})", true},
      {R"({"choices":[{"message":{"content":1}},{"x":1}]})", true},
      {R"({"choices":[]})", false},
      {R"({"choices":{}})", false},
      {R"({"choices":[{"text":"Hi"}]})", false},
      {R"({"choices":[{"message":"Hi"}]})", false},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", false},
      {R"({"choices":[{"x":1},{"message":{"content":"Hi"}}]})", false},
      {R"([{"choices":[]}])", false},
      {R"("choices")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto parsed = app_lib::common::parse_strict(c.reply);
    // Stops before *parsed is read, and keeps a typing error in the test data from passing as a
    // rejected shape.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(custom_server::looks_like_chat_completion(*parsed), c.valid);
  }
}

// --- Against servers ------------------------------------------------------

TEST(CustomServerCheck, SendsTheMinimalCompletionAndAcceptsAnOpenAIReply) {
  ChatServer server;
  EXPECT_EQ(text_of(check(server.url("/v1///"), std::nullopt)),
            R"({"status":"success","message":"Connection successful and response validated","http_status":200})");
  const auto seen = server.seen();
  // An exact count shows that one check makes one request, and it guards the seen[0] accesses
  // below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"model":"gpt-oss","messages":[{"role":"user","content":"Hi"}],"max_tokens":5})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, std::nullopt);
}

TEST(CustomServerCheck, BlankKeysAreNotSentAndOthersAreSentAsTyped) {
  ChatServer server;
  // A key of spaces counts as no key: the check still succeeds, just without an Authorization
  // header. As check blocks, this request is seen[0] and the next one is seen[1].
  ASSERT_TRUE(check(server.url(), "   ").has_value());
  // localhost is this computer too.
  ASSERT_TRUE(check("http://localhost:" + std::to_string(server.port()) + "/v1", "sk-2").has_value());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, std::nullopt);
  EXPECT_EQ(seen[1].authorization, "Bearer sk-2");
}

TEST(CustomServerCheck, AKeyGoesOutByteForByte) {
  // Servers trim header values, so the request is read off the socket.
  RawListener listener;
  std::string request;
  std::thread server([&] {
    const int client = ::accept(listener.fd(), nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    // TCP may deliver the request in pieces, so reading goes on until the end of the known body
    // appears. An error or a closed connection also ends the loop.
    while (request.find("\"max_tokens\":5}") == std::string::npos) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string_view body = R"({"choices":[{"message":{"content":"Hi"}}]})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  const auto answer = check(listener.url(), " sk-1 ");
  // The thread writes to request, so it must be joined before the string is read below.
  server.join();
  EXPECT_TRUE(answer.has_value()) << answer.error();
  // "Bearer " followed by the key " sk-1 " gives two spaces before sk-1 and one after it, directly
  // before the line end.
  EXPECT_THAT(request, HasSubstr("\r\nAuthorization: Bearer  sk-1 \r\n"));
}

TEST(CustomServerCheck, ReplyStatusAndShape) {
  ChatServer server;
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  // 201 shows that success is not tied to 200, and http_status repeats the real code. With an
  // empty body the 503 message still ends in ": ". 599 has no standard reason phrase, so the
  // number is followed directly by the colon.
  const Case cases[] = {
      {201, R"({"choices":[{"message":{"content":"Hi"}}]})", "application/json",
       R"({"status":"success","message":"Connection successful and response validated","http_status":201})"},
      {200, R"({"choices":[{"message":{"reasoning_content":null}}]})", "application/json",
       R"({"status":"success","message":"Connection successful and response validated","http_status":200})"},
      {200, R"({"choices":[]})", "application/json", std::string(kNotOpenAI)},
      {401, R"({"error":"bad key"})", "application/json",
       R"(error: Connection failed with status 401 Unauthorized: {"error":"bad key"})"},
      {503, "", "text/plain", "error: Connection failed with status 503 Service Unavailable: "},
      {599, "odd", "text/plain", "error: Connection failed with status 599: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.answer(c.status, c.body, c.content_type);
    EXPECT_EQ(text_of(check(server.url(), std::nullopt)), c.expected);
  }
}

TEST(CustomServerCheck, AnHtmlPageIsQuotedInTheInvalidJsonError) {
  ChatServer server;
  server.answer(200, "<html>login</html>", "text/html");
  // Only the start and the end are compared, since the parser's own error text stands between
  // them.
  const auto answer = text_of(check(server.url(), std::nullopt));
  EXPECT_THAT(answer, StartsWith("error: Endpoint is reachable but returned invalid JSON: "));
  EXPECT_THAT(answer, EndsWith(". Response: <html>login</html>"));
}

TEST(CustomServerCheck, AReplyPastTheCapCountsAsNoReply) {
  ChatServer server;
  api::ConnectionTestOptions options;
  // The server's default reply is longer than 16 bytes. It is dropped as a whole rather than cut,
  // so the JSON error quotes nothing after "Response: ".
  options.max_reply_bytes = 16;
  const auto answer = text_of(check(server.url(), std::nullopt, options));
  EXPECT_THAT(answer, StartsWith("error: Endpoint is reachable but returned invalid JSON: "));
  EXPECT_THAT(answer, EndsWith(". Response: "));
}

TEST(CustomServerCheck, RefusedEndpointsSendNothing) {
  ChatServer server;
  const std::string port = std::to_string(server.port());
  // The scheme is matched exactly as typed: upper case, a leading space, another scheme and a
  // missing scheme are all refused. The port belongs to the running server, so a request sent by
  // mistake would show up in seen().
  for (const std::string& endpoint : {"HTTPS://127.0.0.1:" + port, " http://127.0.0.1:" + port,
                                      "ftp://127.0.0.1:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(text_of(check(endpoint, std::nullopt)), kWrongScheme);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(CustomServerCheck, AKeyIsNeverSentInClearToAnotherComputer) {
  // A documentation address: nothing must even try to reach it.
  log::CaptureSink sink;
  // The text is the refusal of the key, not a failure to connect, which shows that the decision
  // falls before a connection is reported as failed.
  EXPECT_EQ(text_of(check("http://192.0.2.1:9/v1", "sk-secret")),
            "error: An API key is only sent over https://, or over http:// to this computer (localhost). Use an "
            "https:// endpoint or leave the key empty.");
  for (const auto& record : sink.records()) EXPECT_THAT(record.message, Not(HasSubstr("sk-secret")));
}

TEST(CustomServerCheck, AClosedPortCannotBeConnected) {
  // Binding a port and then giving it up yields an address where nothing listens, so the
  // connection is refused at once instead of running into the time limit.
  RawListener gone;
  const std::string url = gone.url();
  gone.close();
  log::CaptureSink sink;
  EXPECT_EQ(text_of(check(url, std::nullopt)), kCouldNotConnect);
  // The user sees only the general text, so the underlying cause has to be in the log.
  EXPECT_TRUE(logged_client_failure(sink));
}

TEST(CustomServerCheck, AFailedTlsHandshakeCannotBeConnected) {
  // A plain HTTP server answering the TLS greeting with plain text.
  RawListener listener;
  std::thread server([&] {
    const int client = ::accept(listener.fd(), nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    (void)::recv(client, buffer, sizeof buffer, 0);
    // Plain text is not a TLS record, so the client's handshake fails although the TCP connection
    // succeeded. The user gets the same answer as for a closed port.
    const std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  log::CaptureSink sink;
  const auto answer = text_of(check("https://127.0.0.1:" + std::to_string(listener.port()) + "/v1", "sk-1"));
  server.join();
  EXPECT_EQ(answer, kCouldNotConnect);
  EXPECT_TRUE(logged_client_failure(sink));
}

TEST(CustomServerCheck, AnUnresolvableNameCannotBeConnected) {
  log::CaptureSink sink;
  // The top-level name "invalid" is reserved and does not resolve. The final dot makes the name
  // absolute, so the resolver does not append a local search domain.
  EXPECT_EQ(text_of(check("http://name.invalid./v1", std::nullopt)), kCouldNotConnect);
  EXPECT_TRUE(logged_client_failure(sink));
}

TEST(CustomServerCheck, ASilentServerTimesOut) {
  RawListener silent;  // the kernel completes the connection; nobody answers
  api::ConnectionTestOptions options;
  // Short, so that the test spends little time waiting for an answer that does not come.
  options.time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(text_of(check(silent.url(), std::nullopt, options)),
            "error: Connection timed out. Please check the endpoint URL.");
}

TEST(CustomServerCheck, HeadersThenSilenceIsAnEmptyReply) {
  RawListener listener;
  // Keeps the server's socket open until the check has returned. Closing it sooner would end the
  // body early, and the time limit would not be what stops the read.
  std::atomic<bool> done = false;
  std::thread server([&] {
    const int client = ::accept(listener.fd(), nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    (void)::recv(client, buffer, sizeof buffer, 0);
    // Promises 100 bytes but sends only four of them, so the client has its status and headers and
    // then waits for the rest.
    const std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ch";
    (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(client);
  });
  api::ConnectionTestOptions options;
  options.time_limit = std::chrono::milliseconds(500);
  const auto answer = text_of(check(listener.url(), std::nullopt, options));
  // Must come before the join: the server thread loops until it sees this flag.
  done = true;
  server.join();
  EXPECT_THAT(answer, StartsWith("error: Endpoint is reachable but returned invalid JSON: "));
  // Once the headers are in, running out of time is not reported as a time-out. The body counts as
  // empty, and even the four bytes received are not quoted.
  EXPECT_THAT(answer, EndsWith(". Response: "));
}

TEST(CustomServerCheck, RepliesAndKeysStayOutOfTheLog) {
  ChatServer server;
  server.answer(401, "private reply text", "text/plain");
  log::CaptureSink sink;
  // The address is on this computer, so the key may be sent over http and really is in use while
  // the log is captured.
  ASSERT_FALSE(check(server.url(), "sk-secret").has_value());
  const std::string reply = R"({"choices":[],"note":"private reply text"})";
  server.answer(200, reply);
  ASSERT_FALSE(check(server.url(), "sk-secret").has_value());
  const auto messages = sink.messages("app_lib::api::api");
  // Each of the two checks logs its call and then its outcome, so the outcomes are messages 1 and
  // 3. The expected address below drops the last three characters of url(), which are "/v1".
  ASSERT_EQ(messages.size(), 4u);
  // The address shows its scheme, host and port only.
  EXPECT_EQ(messages[0], "api_test_custom_openai_connection called: endpoint='" +
                             server.url().substr(0, server.url().size() - 3) + "', model='gpt-oss'");
  // The log gives the length in place of the text: "private reply text" has 18 bytes.
  EXPECT_EQ(messages[1], "⚠️ Custom OpenAI connection test failed with status 401 Unauthorized: "
                         "[reply withheld, 18 bytes]");
  EXPECT_EQ(messages[3], "⚠️ Endpoint returned 200 but response doesn't match OpenAI format: [reply withheld, " +
                             std::to_string(reply.size()) + " bytes]");
  // Goes through the records of every target, not just the one selected above, so a leak from a
  // lower layer would be found too.
  for (const auto& record : sink.records()) {
    EXPECT_THAT(record.message, Not(HasSubstr("sk-secret")));
    EXPECT_THAT(record.message, Not(HasSubstr("private reply")));
  }
}

}  // namespace
