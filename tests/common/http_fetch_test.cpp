// The asynchronous HTTP client against the test kit's loopback servers:
// cancellation that closes the connection, redirects that would leave https,
// exact body limits and certificate checks through the host table.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "common/http_client.h"
#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::common::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::ScriptedServer;
using test_support::TestAuthority;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Response, Error>;

// A name under the reserved .test domain has no public address, so it is reached through the host
// table entry that client_for makes, and it is also the name the server leaves are issued for.
constexpr std::string_view kHost = "service.test";

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  request.direct = true;
  // Four times the 5s that the tests wait for a cancelled transfer, so a stalled request cannot
  // run into its timeout and pass for one that was cancelled in time.
  request.timeout = 20s;
  return request;
}

// A client that sends kHost to the server's loopback port and trusts `root`.
Client client_for(const ScriptedServer& server, const std::filesystem::path& root) {
  return Client(ClientOptions{
      .resolve = {HostAddress{.host = std::string(kHost), .port = server.port(), .address = "127.0.0.1"}},
      .ca_file = root.string()});
}

// Runs fetches on an io_context of its own thread and cancels them through
// the coroutine's cancellation slot, as an `||` race or an aborted task does.
class Loop {
 public:
  // The work guard keeps run() from returning while nothing is queued yet; without it the thread
  // could end before start() posts its first handler.
  Loop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Stopping the context lets run() return even when a transfer is still pending, for example
  // after a failed assertion. The join must come before the members are destroyed, since the
  // thread uses them and a joinable std::thread ends the program when destroyed.
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  struct Outcome {
    Result result;
    Clock::time_point ended;
  };

  // Returns at once and delivers the outcome through the future. The client is held by reference
  // and must outlive the loop, so tests declare it first. A cancellation slot holds one handler,
  // so a second start() on the same loop would take the slot from the first fetch.
  std::future<Outcome> start(const Client& client, Request request) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Spawning from a posted handler connects the slot on the loop's thread, the same one that
    // later emits. A cancellation_signal has no locking of its own, so both must stay on that
    // thread.
    asio::post(io_, [this, &client, request = std::move(request), promise]() mutable {
      asio::co_spawn(io_, client.fetch(std::move(request)),
                     asio::bind_cancellation_slot(signal_.slot(), [promise](std::exception_ptr error, Result result) {
                       // An exception that left the coroutine travels on through the future; an
                       // ordinary failed fetch arrives as the error inside the result instead.
                       if (error) {
                         promise->set_exception(error);
                       } else {
                         // The time is taken on the loop's thread at completion, so a late wake-up
                         // of the waiting test does not count as slow cancellation.
                         promise->set_value(Outcome{std::move(result), Clock::now()});
                       }
                     }));
    });
    return future;
  }

  // Returns when the cancellation was emitted.
  Clock::time_point cancel() {
    // The handler refers to this local promise, which is sound because the function blocks on the
    // future until the handler has set it.
    std::promise<Clock::time_point> emitted;
    asio::post(io_, [this, &emitted] {
      const auto now = Clock::now();
      // The clock is read before the emit, so the measured time includes whatever the emit itself
      // does. A spawned coroutine by default reacts to terminal cancellation and filters out the
      // weaker kinds.
      signal_.emit(asio::cancellation_type::terminal);
      emitted.set_value(now);
    });
    return emitted.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::cancellation_signal signal_;
  // Declared last because members are built in order: the thread runs io_ at once, so the context,
  // the guard and the signal must already exist.
  std::thread thread_;
};

class HttpFetch : public ::testing::Test {
 protected:
  TestAuthority ca_;
  fennelstow_test::TempDir dir_{"http-fetch"};
  // The initialiser uses ca_ and dir_, so it must stay below both. Each test gets a fresh
  // authority, and no root is shared between tests.
  std::filesystem::path root_ = ca_.write_root(dir_ / "root.pem");
};

// Covers a transfer that waits for its answer and one stopped in the middle of a body, with and
// without TLS. In each case the coroutine must end soon with a cancelled error and the server must
// see the connection close.
TEST_F(HttpFetch, CancellingTheCoroutineEndsTheTransferAndClosesItsConnection) {
  struct Case {
    const char* name;
    bool tls;
    bool after_first_bytes;
  };
  for (const Case& c : {Case{"http, no answer yet", false, false}, Case{"http, mid-body", false, true},
                        Case{"https by name, no answer yet", true, false}}) {
    SCOPED_TRACE(c.name);
    auto server = c.tls ? std::make_unique<ScriptedServer>(ca_.leaf_for(std::string(kHost)))
                        : std::make_unique<ScriptedServer>();
    if (c.after_first_bytes) {
      server->stall_after("/slow", "first bytes");
    } else {
      server->stall("/slow");
    }
    const Client client = client_for(*server, root_);
    Loop loop;
    Request request = get(c.tls ? server->url_for(kHost, "/slow") : server->url("/slow"));
    auto first_bytes = std::make_shared<std::promise<void>>();
    auto arrived = first_bytes->get_future();
    // The callback may run once per piece of body, and a second set_value on a promise would
    // throw. A once_flag can be neither copied nor moved, so it sits behind a shared_ptr and the
    // lambda stays copyable.
    request.on_body = [first_bytes, once = std::make_shared<std::once_flag>()](std::string_view) {
      std::call_once(*once, [&] { first_bytes->set_value(); });
      return true;
    };
    auto pending = loop.start(client, std::move(request));
    // Cancelling before the request has arrived would test a transfer that never got going, so the
    // test waits until the server has seen it.
    ASSERT_TRUE(server->wait_for_requests(1));
    // In the mid-body case the arrival of the request is not enough: the client must also have
    // handed on the first bytes before the cancel.
    if (c.after_first_bytes) {
      ASSERT_EQ(arrived.wait_for(5s), std::future_status::ready);
    }

    const auto cancelled_at = loop.cancel();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto outcome = pending.get();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::cancelled);
    EXPECT_LT(outcome.ended - cancelled_at, 100ms);
    // The server saw its client go away: the connection was closed, not
    // merely abandoned.
    ASSERT_TRUE(server->wait_for_closed(1));
    // Still one request after the close: the cancelled transfer was not tried again on a new
    // connection.
    EXPECT_EQ(server->request_count("/slow"), 1u);
  }
}

// Parameters, not lambda captures: the frame owns them.
asio::awaitable<void> race(std::string url, runtime::CancellationToken token, std::promise<bool>* fetch_won) {
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the losing side and resumes when both have ended. Index 0 stands for the
  // fetch, and a fetch that returned an error value would also count as the winner, since only an
  // exception counts as failure here.
  auto raced = co_await (fetch(get(std::move(url))) || token.cancelled());
  fetch_won->set_value(raced.index() == 0);
}

TEST_F(HttpFetch, ACancelledRuntimeRaceClosesTheConnectionAndTheLoserReportsNothing) {
  ScriptedServer server;
  server.stall("/slow");
  auto rt = runtime::Runtime::multi_thread({.worker_threads = 2});
  runtime::CancellationToken token;
  std::promise<bool> fetch_won;
  rt.spawn(race(server.url("/slow"), token, &fetch_won));
  ASSERT_TRUE(server.wait_for_requests(1));
  token.cancel();
  // Taking the future after the cancel loses nothing, because the promise keeps a value that was
  // set earlier.
  auto won = fetch_won.get_future();
  ASSERT_EQ(won.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(won.get());
  EXPECT_TRUE(server.wait_for_closed(1));
}

TEST_F(HttpFetch, ACallersCancelFlagStopsABlockingTransferQuickly) {
  ScriptedServer server;
  server.stall("/slow");
  std::atomic<bool> stop = false;
  Request request = get(server.url("/slow"));
  request.cancelled = [&stop] { return stop.load(); };
  // perform() blocks, so it needs a thread of its own. The lambda borrows request and, through it,
  // stop; both are declared before the future, whose destructor waits for the thread, so an early
  // return from a failed assertion leaves no dangling reference.
  auto pending = std::async(std::launch::async, [&request] {
    auto result = perform(request);
    return std::pair(std::move(result), Clock::now());
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto set_at = Clock::now();
  stop = true;
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto [result, ended] = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  // A flag is noticed when the transfer next asks for it, not pushed to it like a signal, hence a
  // wider bound than the 100ms for the coroutine.
  EXPECT_LT(ended - set_at, 500ms);
  EXPECT_TRUE(server.wait_for_closed(1));
}

TEST_F(HttpFetch, AFetchAlreadyCancelledSendsNothing) {
  ScriptedServer server;
  // The route would answer normally, so a request that slipped out would show both as a success
  // and in the count.
  server.reply("/x", 200, "x");
  auto rt = runtime::Runtime::current_thread();
  runtime::CancellationToken token;
  token.cancel();
  Request request = get(server.url("/x"));
  request.cancelled = [&token] { return token.is_cancelled(); };
  auto result = rt.block_on(fetch(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpFetch, ARedirectFromHttpsToPlainHttpIsRefusedWhateverTheRequestSays) {
  ScriptedServer secure(ca_.leaf_for(std::string(kHost)));
  ScriptedServer plain;
  plain.reply("/landing", 200, "plain");
  secure.redirect("/down", 302, plain.url("/landing"));
  secure.redirect("/across", 301, secure.url_for(kHost, "/landing"));
  secure.reply("/landing", 200, "secure");
  const Client client = client_for(secure, root_);
  auto rt = runtime::Runtime::current_thread();

  // Both settings must end the same way: switching https_only_redirects off does not permit the
  // step from https down to http.
  for (bool https_only : {true, false}) {
    Request request = get(secure.url_for(kHost, "/down"));
    request.follow_redirects = true;
    request.https_only_redirects = https_only;
    auto refused = rt.block_on(client.fetch(request));
    ASSERT_FALSE(refused) << "https_only_redirects=" << https_only;
    EXPECT_EQ(refused.error().kind, ErrorKind::transport);
    EXPECT_TRUE(refused.error().message.starts_with("refused a redirect to " + plain.url("/landing")))
        << refused.error().message;
  }
  // Zero after both rounds: the refusal comes before the plain server gets a request, not after
  // its answer has been read.
  EXPECT_EQ(plain.request_count(), 0u);

  // The counterpart: a redirect that stays on https is followed, so the refusals above come from
  // the scheme and not from redirects as such.
  Request across = get(secure.url_for(kHost, "/across"));
  across.follow_redirects = true;
  auto followed = rt.block_on(client.fetch(across));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "secure");
  EXPECT_EQ(followed->url, secure.url_for(kHost, "/landing"));
}

// Each hop is judged: a chain that reached https may not step down again,
// even when the request allows plain http to start with.
TEST_F(HttpFetch, ARedirectChainThatReachedHttpsNeverStepsDownToHttp) {
  ScriptedServer secure(ca_.leaf_for(std::string(kHost)));
  ScriptedServer plain;
  // The chain runs from plain /start to secure /bounce and back to plain /landing. The first hop
  // is allowed, the second is the one to refuse.
  plain.redirect("/start", 302, secure.url_for(kHost, "/bounce"));
  secure.redirect("/bounce", 302, plain.url("/landing"));
  plain.reply("/landing", 200, "plain");
  const Client client = client_for(secure, root_);
  auto rt = runtime::Runtime::current_thread();
  Request request = get(plain.url("/start"));
  request.follow_redirects = true;
  request.https_only_redirects = false;
  auto refused = rt.block_on(client.fetch(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused a redirect to " + plain.url("/landing") + ": only https may follow");
  // The two counts place the refusal: the https hop was really made, and the last hop was not.
  EXPECT_EQ(secure.request_count("/bounce"), 1u);
  EXPECT_EQ(plain.request_count("/landing"), 0u);
}

// A key travels to the origin it was meant for and nowhere else: a redirect
// to another port or host drops every credential header and goes on there.
TEST_F(HttpFetch, CredentialHeadersStayWithTheirOriginWhenARedirectLeavesIt) {
  ScriptedServer origin;
  ScriptedServer other;
  origin.redirect("/same", 307, "/landing");
  origin.redirect("/away", 302, other.url("/landing"));
  origin.redirect("/post-away", 303, other.url("/landing"));
  origin.redirect("/keep-post", 308, other.url("/landing"));
  origin.reply("/landing", 200, "here");
  // This second hop stays within the new origin, so each fetch that leaves makes two requests
  // there, and the headers dropped at the first must not come back at the second.
  other.redirect("/landing", 302, other.url("/final"));
  other.reply("/final", 200, "there");
  auto rt = runtime::Runtime::current_thread();
  // The first four are credentials; anthropic-version is the control, an ordinary header that has
  // to survive the change of origin.
  const Headers secrets = {{"Authorization", "Bearer sk-1"}, {"x-api-key", "k-2"}, {"Cookie", "s=3"},
                           {"X-Auth-Token", "t-4"}, {"anthropic-version", "2023-06-01"}};

  Request same = get(origin.url("/same"));
  same.follow_redirects = true;
  same.https_only_redirects = false;
  same.headers = secrets;
  auto kept = rt.block_on(fetch(same));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->body, "here");
  const auto at_origin = origin.requests().back();
  EXPECT_EQ(at_origin.path, "/landing");
  EXPECT_EQ(at_origin.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(at_origin.header("x-api-key"), "k-2");

  struct Case {
    const char* path;
    const char* method;
    const char* arriving_method;
  };
  // The status decides the method after the hop: 303 turns a POST into a GET, 308 keeps the POST,
  // and a GET stays a GET after 302.
  for (const Case& c : {Case{"/away", "GET", "GET"}, Case{"/post-away", "POST", "GET"}, Case{"/keep-post", "POST", "POST"}}) {
    SCOPED_TRACE(c.path);
    Request away = get(origin.url(c.path));
    away.method = c.method;
    if (std::string_view(c.method) == "POST") {
      away.body = R"({"a":1})";
      away.headers.push_back({"Content-Type", "application/json"});
    }
    away.follow_redirects = true;
    away.https_only_redirects = false;
    away.headers.insert(away.headers.end(), secrets.begin(), secrets.end());
    // The server's log grows across the cases, so this marks where the new entries begin: 0, 2 and
    // 4 in turn, with two requests added each time.
    const std::size_t before = other.request_count();
    auto moved = rt.block_on(fetch(away));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->body, "there");
    EXPECT_EQ(moved->url, other.url("/final"));
    const auto requests = other.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].method, c.arriving_method);
    for (std::size_t i = before; i < requests.size(); ++i) {
      for (const char* name : {"Authorization", "x-api-key", "Cookie", "X-Auth-Token"}) {
        EXPECT_FALSE(requests[i].has_header(name)) << name << " reached " << requests[i].path;
      }
      EXPECT_EQ(requests[i].header("anthropic-version"), "2023-06-01");
    }
  }

  // The hops before the restart count against the limit.
  ScriptedServer chain;
  // The hop to /1 uses up the single redirect allowed, so the hop to the other server is one too
  // many. A count that began anew at the new origin would miss this.
  chain.redirect("/0", 302, chain.url("/1"));
  chain.redirect("/1", 302, other.url("/landing"));
  Request limited = get(chain.url("/0"));
  limited.follow_redirects = true;
  limited.https_only_redirects = false;
  limited.max_redirects = 1;
  limited.headers = secrets;
  auto over = rt.block_on(fetch(limited));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Maximum (1) redirects followed");
}

TEST_F(HttpFetch, OnlyHttpAndHttpsAddressesAreFetched) {
  auto rt = runtime::Runtime::current_thread();
  for (const char* url : {"localhost:1/x", "/api/tags", "", "file:///etc/hostname", "ftp://127.0.0.1/x"}) {
    auto refused = rt.block_on(fetch(get(url)));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_request) << url;
    EXPECT_EQ(refused.error().message, "invalid URL: not an http:// or https:// address") << url;
  }
  // Header names are compared without regard to case, so the spelling a caller chose does not
  // decide whether a key is dropped.
  EXPECT_TRUE(is_credential_header("X-Api-Key"));
  EXPECT_TRUE(is_credential_header("proxy-authorization"));
  EXPECT_FALSE(is_credential_header("anthropic-version"));
  EXPECT_FALSE(is_credential_header("Content-Type"));
}

TEST_F(HttpFetch, BodyLimitsAreExact) {
  constexpr std::size_t kLimit = 1000;
  const std::string exact(kLimit, 'a');
  const std::string over(kLimit + 1, 'b');
  ScriptedServer server;
  server.reply("/declared-exact", 200, exact);
  server.reply("/declared-over", 200, over);
  // Cut at 600, the pieces add up to 600 + 400 = 1000 and 600 + 401 = 1001 bytes, so the limit is
  // passed within the second piece and by a single byte.
  server.chunked("/streamed-exact", {exact.substr(0, 600), exact.substr(600)});
  server.chunked("/streamed-over", {over.substr(0, 600), over.substr(600)});
  auto rt = runtime::Runtime::current_thread();

  struct Case {
    const char* path;
    bool accepted;
  };
  for (const Case& c : {Case{"/declared-exact", true}, Case{"/declared-over", false}, Case{"/streamed-exact", true},
                        Case{"/streamed-over", false}}) {
    SCOPED_TRACE(c.path);
    Request request = get(server.url(c.path));
    request.max_body_bytes = kLimit;
    auto result = rt.block_on(fetch(request));
    // An oversized body does not fail the fetch: the status is kept and the trouble is reported in
    // body_error beside it.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    if (c.accepted) {
      EXPECT_FALSE(result->body_error);
      EXPECT_EQ(result->body.size(), kLimit);
    } else {
      ASSERT_TRUE(result->body_error);
      EXPECT_EQ(result->body_error->kind, ErrorKind::too_large);
      EXPECT_LE(result->body.size(), kLimit);
    }
  }
  // A declared length over the cap is refused before any body byte.
  Request declared = get(server.url("/declared-over"));
  declared.max_body_bytes = kLimit;
  auto result = rt.block_on(fetch(declared));
  ASSERT_TRUE(result && result->body_error);
  EXPECT_TRUE(result->body.empty());
}

TEST_F(HttpFetch, ChunkedRepliesAssembleAndAnAbruptCloseIsABodyError) {
  ScriptedServer server;
  server.chunked("/pieces", {"one ", "two ", "three"});
  server.close_after("/cut", 100, "only this");
  auto rt = runtime::Runtime::current_thread();

  auto whole = rt.block_on(fetch(get(server.url("/pieces"))));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body, "one two three");
  EXPECT_FALSE(whole->body_error);

  auto cut = rt.block_on(fetch(get(server.url("/cut"))));
  // A reply that breaks off after its head still counts as a response: the status and the bytes
  // received so far are kept, and body_error tells that they are not the whole.
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->kind, ErrorKind::transport);
  EXPECT_EQ(cut->body, "only this");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpFetch, AHostNameReachesTheTestServerOverTlsOnlyWithItsRootAndAValidLeaf) {
  ScriptedServer good(ca_.leaf_for(std::string(kHost)));
  good.reply("/hello", 200, "hello over tls");
  auto rt = runtime::Runtime::current_thread();

  // The client is a temporary that lives until the end of the full expression; block_on finishes
  // the fetch within it.
  auto reached = rt.block_on(client_for(good, root_).fetch(get(good.url_for(kHost, "/hello"))));
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached->status, 200);
  EXPECT_EQ(reached->body, "hello over tls");

  // A leaf for an address rather than a name.
  ScriptedServer by_address(ca_.issue({.ip = {"127.0.0.1"}}));
  by_address.reply("/hello", 200, "by address");
  auto numeric = rt.block_on(client_for(by_address, root_).fetch(get(by_address.url("/hello"))));
  ASSERT_TRUE(numeric) << numeric.error().message;
  EXPECT_EQ(numeric->body, "by address");

  TestAuthority stranger("Another Test Root");
  const auto other_root = stranger.write_root(dir_ / "other.pem");
  ScriptedServer expired(ca_.expired_leaf_for(std::string(kHost)));
  ScriptedServer wrong_name(ca_.leaf_for("other.test"));
  ScriptedServer foreign(stranger.leaf_for(std::string(kHost)));
  struct Case {
    const char* name;
    const ScriptedServer* server;
    std::filesystem::path root;
  };
  // Each case spoils one thing, the trusted root, the validity, the name or the issuer, so a check
  // that stopped working would show under its own name.
  for (const Case& c : {Case{"another root trusted", &good, other_root}, Case{"expired leaf", &expired, root_},
                        Case{"leaf for another name", &wrong_name, root_},
                        Case{"leaf from another root", &foreign, root_}}) {
    SCOPED_TRACE(c.name);
    auto refused = rt.block_on(client_for(*c.server, c.root).fetch(get(c.server->url_for(kHost, "/hello"))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::transport);
    // The good server keeps the 1 from the successful fetch above and the others stay at 0: the
    // handshake fails before any HTTP request is sent.
    EXPECT_EQ(c.server->request_count(), c.server == &good ? 1u : 0u);
  }
}

TEST_F(HttpFetch, NamesResolvedBySystemLookupReachTheServerTimeAfterTime) {
  // The system resolver works on descriptors of its own that libcurl closes
  // and whose numbers come straight back for the connection.
  ScriptedServer server;
  server.reply("/x", 200, "x");
  auto rt = runtime::Runtime::multi_thread({.worker_threads = 2});
  // A closed descriptor's number is given out again, so several rounds in one runtime are needed
  // to meet a reused one.
  for (int round = 0; round < 5; ++round) {
    auto result = rt.block_on(fetch(get(server.url_for("localhost", "/x"))));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "x");
  }
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(TestAuthorityKit, TwoLeavesForOneNameCarryDifferentKeys) {
  TestAuthority ca;
  const auto first = ca.leaf_for("service.test");
  const auto second = ca.leaf_for("service.test");
  // The hash covers the public key alone, so a difference means a new key pair and not merely
  // another serial number or date.
  EXPECT_NE(test_support::spki_sha256_hex(first.cert_pem), test_support::spki_sha256_hex(second.cert_pem));
  EXPECT_EQ(test_support::spki_sha256_hex(first.cert_pem).size(), 64u);
}

}  // namespace
}  // namespace app_lib::common::http
