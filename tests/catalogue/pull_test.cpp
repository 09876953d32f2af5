// Pulling a model with its progress stream, and deleting one.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>

#include "catalogue/support.h"
#include "common/log_capture.h"
#include "ollama/ollama.h"
#include "ollama/pull_stream.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace app_lib::ollama::ollama {
namespace {

using catalogue_test::loopback_config;
using catalogue_test::run;
using test_support::ScriptedServer;

// Tests pulling a model and deleting one, from the line reader up to the whole request. PullStream
// is fed text directly to check which events come out for any way of cutting the stream. The pull
// itself runs against scripted servers, with this collector receiving its events and a
// DownloadingModels set holding the names in progress. The collector locks its list because a pull
// may emit from a runtime thread while the test reads. The set must be free of the name again
// after a pull ends, however it ended.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  // The returned function keeps a pointer to this object, so the collector must outlive each pull
  // it was given to.
  Emit emit() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(event) + " " + common::dump_compact(payload));
    };
  }
  // Returns a copy made under the lock, so a test can poll it while a pull is still adding events.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The cuts are offsets in rising order. For {2, 5} the reader gets bytes 0 to 1, then 2 to 4, then
// the rest. A cut at 0 or at the end feeds an empty piece, which must change nothing.
std::vector<PullEvent> feed_split(std::string_view stream, const std::vector<std::size_t>& cuts) {
  PullStream reader;
  std::vector<PullEvent> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    for (auto& e : reader.feed(stream.substr(at, cut - at))) out.push_back(e);
    at = cut;
  }
  for (auto& e : reader.feed(stream.substr(at))) out.push_back(e);
  return out;
}

PullEvent progress(int p) { return {PullEvent::Kind::progress, static_cast<std::uint8_t>(p), {}}; }

// Only three lines yield an event. 500 of 1000 gives 50, and the same value again is not repeated;
// 30 of 1000 gives 3, so progress may go down; the largest 64-bit count over 1 is capped at 255.
// The later 3000 of 1000 is 300, capped to 255 as well and so a repeat. A zero at the start, a
// zero total, a missing or negative count and text after the closing brace give nothing.
const std::string kStream =
    "{\"status\":\"pulling manifest\"}\n"
    "{\"status\":\"pulling\",\"digest\":\"sha256:ab\",\"completed\":0,\"total\":1000}\n"
    "not json at all\n"
    "  {\"status\":\"pulling \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"completed\":500,\"total\":1000}  \r\n"
    "{\"completed\":500,\"total\":1000}\n"
    "\n"
    "{\"completed\":7,\"total\":0}\n"
    "{\"total\":10}\n"
    "{\"completed\":-1,\"total\":10}\n"
    "{\"completed\":5.0,\"total\":10}\n"
    "{\"completed\":999,\"total\":1000}{\"x\":1}\n"
    "{\"completed\":30,\"total\":1000}\n"
    "{\"completed\":18446744073709551615,\"total\":1}\n"
    "{\"completed\":3000,\"total\":1000,\"status\":\"success\"}\n"
    "{\"completed\":1,\"total\":2";  // no final line feed: never handled

TEST(PullStreamTest, GivesTheSameEventsForEverySplit) {
  const std::vector<PullEvent> expected = {progress(50), progress(3), progress(255)};
  EXPECT_EQ(feed_split(kStream, {}), expected);
  // Every single cut, a cut inside each multi-byte character included.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    // Stops at the first bad cut, whose position is what is needed to find the fault.
    ASSERT_EQ(feed_split(kStream, {cut}), expected) << "cut at " << cut;
  }
  // Byte by byte, and random multi-cuts.
  std::vector<std::size_t> every;
  // A cut at each inner offset makes the pieces one byte long.
  for (std::size_t i = 1; i < kStream.size(); ++i) every.push_back(i);
  EXPECT_EQ(feed_split(kStream, every), expected);
  // A fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < kStream.size(); ++i) {
      // Cuts on average at one offset in nine; walking upwards keeps the offsets in the order
      // feed_split needs.
      if (random() % 9 == 0) cuts.push_back(i);
    }
    ASSERT_EQ(feed_split(kStream, cuts), expected) << "round " << round;
  }
}

// Percentages are rounded down, so 999 of 1000 is 99. 2560 of 1000 is 256, which would become 0 in
// the 8-bit field and has to be held at 255. With the largest 64-bit count, multiplying by 100
// would overflow 64 bits, so the cap must hold there too. A total of zero has no percentage.
TEST(PullStreamTest, ProgressNeverOverflowsAndAnErrorEndsTheStream) {
  EXPECT_EQ(PullStream::percent(0, 1000), 0);
  EXPECT_EQ(PullStream::percent(999, 1000), 99);
  EXPECT_EQ(PullStream::percent(2560, 1000), 255);
  EXPECT_EQ(PullStream::percent(2600, 1000), 255);
  EXPECT_EQ(PullStream::percent(UINT64_MAX, 1), 255);
  EXPECT_EQ(PullStream::percent(1, UINT64_MAX), 0);
  EXPECT_EQ(PullStream::percent(5, 0), std::nullopt);

  PullStream reader;
  // The first line carries both a count and an error: its 25 percent comes out before the error.
  // The second line arrives in the same piece and is already ignored.
  auto events = reader.feed("{\"completed\":1,\"total\":4,\"error\":\"disk full\"}\n{\"completed\":4,\"total\":4}\n");
  EXPECT_EQ(events, (std::vector<PullEvent>{progress(25), {PullEvent::Kind::error, 0, "disk full"}}));
  EXPECT_TRUE(reader.failed());
  // The failed state lasts: later pieces give no events either.
  EXPECT_TRUE(reader.feed("{\"completed\":4,\"total\":4}\n").empty());
  // A non-text error member is ignored.
  PullStream other;
  EXPECT_TRUE(other.feed("{\"error\":5}\n").empty());
  EXPECT_FALSE(other.failed());
}

TEST(PullStreamTest, AnOverlongLineIsDroppedWhole) {
  // A limit of 64 bytes for one line, small enough to be passed by the padded one.
  PullStream reader(64);
  std::string huge = "{\"completed\":1,\"total\":2,\"pad\":\"" + std::string(200, 'x') + "\"}\n";
  // The first 50 bytes are still within the limit and the second piece goes past it, so what was
  // held must be discarded as well. Otherwise the line would report 50 percent. After its line
  // feed the reader works normally again and 3 of 4 gives 75.
  EXPECT_TRUE(reader.feed(huge.substr(0, 50)).empty());
  EXPECT_TRUE(reader.feed(huge.substr(50)).empty());
  EXPECT_EQ(reader.feed("{\"completed\":3,\"total\":4}\n"), std::vector<PullEvent>{progress(75)});
}

TEST(PullTest, StreamsProgressInChunksThenCompletes) {
  ScriptedServer server;
  // The pieces break inside the word total and inside the number 500, so lines have to be joined
  // across reads. The closing success line has no line feed, and the pull completes all the same.
  server.chunked("/api/pull", {"{\"status\":\"pulling manifest\"}\n{\"completed\":0,\"tot", "al\":1000}\n{\"completed\":5",
                               "00,\"total\":1000}\n{\"completed\":500,\"total\":1000}\n{\"completed\":1000,\"total\":1000}\n",
                               "{\"status\":\"success\"}"});
  common::log::CaptureSink capture;
  DownloadingModels downloading;
  Events events;
  auto pulled = run(pull_ollama_model(loopback_config(server.base()), downloading, events.emit(), "llama3.2:3b",
                                      std::nullopt));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(events.all(), (std::vector<std::string>{
                              R"(ollama-model-download-progress {"modelName":"llama3.2:3b","progress":50})",
                              R"(ollama-model-download-progress {"modelName":"llama3.2:3b","progress":100})",
                              R"(ollama-model-download-complete {"modelName":"llama3.2:3b"})",
                          }));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].body, R"({"name":"llama3.2:3b","stream":true})");
  // The name must be gone on success, or the model could not be pulled again.
  EXPECT_FALSE(downloading.contains("llama3.2:3b"));
  // Progress is logged once for each event sent, and the name leaves the set before success is
  // logged.
  EXPECT_EQ(capture.messages(kTarget), (std::vector<std::string>{
                                           "Started download tracking for model: llama3.2:3b",
                                           "Ollama download progress for llama3.2:3b: 50%",
                                           "Ollama download progress for llama3.2:3b: 100%",
                                           "Removed llama3.2:3b from downloading set",
                                           "Ollama model llama3.2:3b downloaded successfully",
                                       }));
}

// A coroutine of its own (not a lambda's), so nothing it refers to dies
// with a temporary.
boost::asio::awaitable<void> pull_into(std::promise<std::expected<void, std::string>>& done,
                                       const catalogue::CatalogueConfig& config, DownloadingModels& downloading,
                                       Emit emit, std::string name) {
  // The promise, config and set are taken by reference, so the caller has to keep them until the
  // future is ready. The function and the name are moved in and belong to this coroutine.
  done.set_value(co_await pull_ollama_model(config, downloading, std::move(emit), std::move(name), std::nullopt));
}

TEST(PullTest, ASecondPullOfTheSameModelIsRefusedWhileTheFirstStreams) {
  ScriptedServer server;
  // Sends one line of 10 percent and then holds the answer open, which keeps the first pull in
  // progress until release is called.
  server.stall_after("/api/pull", "{\"completed\":1,\"total\":10}\n");
  auto config = loopback_config(server.base());
  DownloadingModels downloading;
  Events events;
  // The first pull runs on the runtime's own threads while the test thread waits on the second.
  auto runtime = runtime::Runtime::multi_thread({.worker_threads = 2});
  std::promise<std::expected<void, std::string>> first_done;
  auto first = first_done.get_future();
  runtime.spawn(pull_into(first_done, config, downloading, events.emit(), "m:1"));
  ASSERT_TRUE(server.wait_for_requests(1));
  // The arrival of the request does not mean that its first line has been read. This waits up to
  // 200 times 10 ms, about 2 s, for the first event.
  for (int i = 0; i < 200 && events.all().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(events.all().size(), 1u);

  auto second = runtime.block_on(pull_ollama_model(config, downloading, events.emit(), "m:1", std::nullopt));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Model m:1 is already being downloaded");
  EXPECT_EQ(events.all().size(), 1u);
  // The refusal comes before any request is made, and it adds no event.
  EXPECT_EQ(server.request_count(), 1u);
  // Another model is not held up.
  EXPECT_FALSE(downloading.contains("m:2"));

  server.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto first_result = first.get();
  // Both endings are accepted, a complete body or a read failure. What matters is that the name is
  // released afterwards.
  EXPECT_TRUE(first_result || first_result.error().starts_with("Failed to read stream: ")) << first_result.error();
  EXPECT_FALSE(downloading.contains("m:1"));
  // Replaces the stalled answer, so the third pull of the same name can finish and show that it is
  // accepted again.
  server.reply("/api/pull", 200, "{\"completed\":10,\"total\":10}\n");
  auto third = runtime.block_on(pull_ollama_model(config, downloading, events.emit(), "m:1", std::nullopt));
  EXPECT_TRUE(third) << third.error();
}

TEST(PullTest, FailuresAndTheirEvents) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
    std::vector<std::string> events;
  };
  // In the error line case the 4 of 4 that follows the error is not reported, and the returned
  // text equals the event's. For a bad status they differ: the returned text starts with "Failed
  // to pull model", the event only with the HTTP status.
  const std::vector<Case> cases = {
      {"error line", 200, "{\"completed\":2,\"total\":4}\n{\"error\":\"pull model manifest: file does not exist\"}\n{\"completed\":4,\"total\":4}\n",
       "Ollama error: pull model manifest: file does not exist",
       {R"(ollama-model-download-progress {"modelName":"x","progress":50})",
        R"(ollama-model-download-error {"modelName":"x","error":"Ollama error: pull model manifest: file does not exist"})"}},
      {"status 500", 500, "model is broken", "Failed to pull model (HTTP 500 Internal Server Error): model is broken",
       {R"(ollama-model-download-error {"modelName":"x","error":"HTTP 500 Internal Server Error: model is broken"})"}},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.reply("/api/pull", c.status, c.body);
    DownloadingModels downloading;
    Events events;
    auto pulled = run(pull_ollama_model(loopback_config(server.base()), downloading, events.emit(), "x", std::nullopt));
    ASSERT_FALSE(pulled) << c.what;
    EXPECT_EQ(pulled.error(), c.error) << c.what;
    EXPECT_EQ(events.all(), c.events) << c.what;
    EXPECT_FALSE(downloading.contains("x"));
  }

  // Cut off mid-stream.
  ScriptedServer cut;
  cut.close_after("/api/pull", 4096, "{\"completed\":1,\"total\":4}\n");
  DownloadingModels downloading;
  Events events;
  auto broken = run(pull_ollama_model(loopback_config(cut.base()), downloading, events.emit(), "x", std::nullopt));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to read stream: ")) << broken.error();
  auto seen = events.all();
  // The 25 percent line arrived before the cut, so there is one progress event and then the error.
  ASSERT_EQ(seen.size(), 2u);
  // The expected payload is built from the returned error because its ending varies. An ordered
  // JSON object keeps modelName ahead of error, as in the emitted text.
  EXPECT_EQ(seen[1], "ollama-model-download-error " +
                         common::dump_compact(nlohmann::ordered_json{{"modelName", "x"}, {"error", broken.error()}}));
  EXPECT_FALSE(downloading.contains("x"));

  // A stopped server: no event, and the next pull is tried again.
  test_support::RefusingPort refusing;
  // Two rounds, because a name left in the set would make the second one fail as already being
  // downloaded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = run(pull_ollama_model(loopback_config(refusing.base()), downloading, events.emit(), "y", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Cannot connect to " + refusing.base() + ". Please check if the Ollama server is running.");
  }
  // Still the two events of the cut stream, as the collector is shared with it.
  EXPECT_EQ(events.all().size(), 2u);

  // The address is not checked before the request: one the client cannot
  // use is a sending failure, with no event, and the name leaves the set.
  for (const char* endpoint : {"file:///x", "localhost:11434", ""}) {
    // A given address replaces the configured one even when it is empty: the text speaks of an
    // invalid URL, not of the refusing port.
    auto invalid = run(pull_ollama_model(loopback_config(refusing.base()), downloading, events.emit(), "y", endpoint));
    ASSERT_FALSE(invalid) << endpoint;
    EXPECT_EQ(invalid.error(), "Failed to download model: invalid URL: not an http:// or https:// address") << endpoint;
    EXPECT_FALSE(downloading.contains("y"));
  }
  EXPECT_EQ(events.all().size(), 2u);
}

TEST(PullTest, AStreamWithoutAFinalLineFeedCompletes) {
  ScriptedServer server;
  // The last line, 2 of 2, has no line feed and is dropped, so 100 percent is never reported. The
  // end of the body alone decides that the pull is complete.
  server.reply("/api/pull", 200, "{\"completed\":1,\"total\":2}\n{\"completed\":2,\"total\":2}");
  DownloadingModels downloading;
  Events events;
  auto pulled = run(pull_ollama_model(loopback_config(server.base()), downloading, events.emit(), "z", std::nullopt));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(events.all(), (std::vector<std::string>{R"(ollama-model-download-progress {"modelName":"z","progress":50})",
                                                    R"(ollama-model-download-complete {"modelName":"z"})"}));
}

TEST(DeleteTest, DeletesAndReportsFailures) {
  ScriptedServer server;
  server.reply("/api/delete", 200, "");
  auto config = loopback_config(server.base());
  auto deleted = run(delete_ollama_model(config, "m:1", std::nullopt));
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  EXPECT_EQ(server.requests()[0].body, R"({"name":"m:1"})");

  // The body of a failed answer is passed on as it came, JSON included, after the status.
  server.reply("/api/delete", 404, R"({"error":"model 'm:2' not found"})");
  auto missing = run(delete_ollama_model(config, "m:2", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"(Failed to delete model (HTTP 404 Not Found): {"error":"model 'm:2' not found"})");

  test_support::RefusingPort refusing;
  auto refused = run(delete_ollama_model(loopback_config(refusing.base()), "m:1", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot connect to " + refusing.base() + ". Please check if the Ollama server is running.");

  // The config still points at a working server, so the failure shows that the given address is
  // the one used.
  auto unusable = run(delete_ollama_model(config, "m:1", std::string("ftp://x")));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), "Failed to delete model: invalid URL: not an http:// or https:// address");

  test_support::SilentServer silent;
  auto slow = loopback_config(silent.base());
  // Shortened so the test does not sit out the normal limit against a server that never answers. A
  // timeout has a text of its own that names the model, apart from the one for a refused
  // connection.
  slow.delete_timeout = std::chrono::milliseconds(200);
  auto timed_out = run(delete_ollama_model(slow, "m:1", std::nullopt));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Delete request timed out for model: m:1");
}

}  // namespace
}  // namespace app_lib::ollama::ollama
