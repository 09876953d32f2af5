// Model downloads and the download commands against a scripted loopback
// server, with a small catalogue entry of three files.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "../common_download/scripted_server.h"
#include "common/log_capture.h"
#include "parakeet_engine/commands.h"
#include "parakeet_engine/parakeet_engine.h"
#include "runtime/runtime.h"
#include "support.h"

namespace app_lib::parakeet_engine {
namespace {

using namespace parakeet_testing;
using namespace std::chrono_literals;
using download_testing::plain;
using download_testing::Reply;
using download_testing::ScriptedServer;
using download_testing::SeenRequest;
using nlohmann::ordered_json;

// Fills the text with a repeatable pattern of period 23: for seed 'a' it begins a, n, d, since 13
// and 26 leave 13 and 3. Neighbouring bytes differ, so a resume that joins the halves a few bytes
// off fails the content comparison.
std::string content(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 13) % 23);
  return text;
}

const std::map<std::string, std::string> kFiles = {
    {"a.bin", content(40'000, 'a')},
    {"b.bin", content(9'000, 'b')},
    {"c.txt", content(300, 'c')},
};
// The order in which the files are fetched. Progress counts over the whole model, so 40'000 means
// a.bin is done and 49'000 that b.bin is done too; several cases wait for such totals.
const std::vector<std::string> kOrder = {"a.bin", "b.bin", "c.txt"};
// The sum of the sizes above, 40'000 + 9'000 + 300; it has to change with them.
constexpr std::uint64_t kTotal = 49'300;

// The text after the last slash. Without a slash, rfind gives npos, adding 1 wraps to 0, and the
// whole target is returned.
std::string file_of(const SeenRequest& seen) { return seen.target.substr(seen.target.rfind('/') + 1); }

// Answers like a good server: 200, or 206 for a Range.
Reply good(const SeenRequest& seen) {
  // at() throws for a name outside the three files, so a request for anything else cannot pass as
  // a good answer.
  const std::string& body = kFiles.at(file_of(seen));
  if (seen.range) {
    // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=1000-" gives 1000.
    // For b.bin the answer then carries 8000 bytes and the range 1000-8999/9000, whose end is
    // inclusive.
    const std::size_t from = std::stoul(seen.range->substr(6));
    return plain(206, "Partial Content", body.substr(from),
                 std::format("Content-Range: bytes {}-{}/{}\r\n", from, body.size() - 1, body.size()));
  }
  return plain(200, "OK", body);
}

// A file that cannot be opened reads as an empty string, so comparisons with real content fail
// instead of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins a scripted server, an engine that knows one small model, and a runtime to drive both. A
// case calls start() first, since the other helpers use the server and engine it creates, and may
// call it again for a new pair.
class ParakeetDownload : public ::testing::Test {
 protected:
  void start(ScriptedServer::Script script, EngineOptions options = {}, std::optional<fs::path> base = {}) {
    // The server comes first because the catalogue entry needs its address.
    server_ = std::make_unique<ScriptedServer>(std::move(script));
    ModelSpec spec;
    spec.name = "tiny";
    spec.speed = "Test";
    spec.description = "tiny";
    // The doubled slash at the end is deliberate: requests must still arrive as "/repo/a.bin".
    spec.base_url = server_->base() + "/repo//";
    for (const auto& name : kOrder) spec.artifacts.push_back({name, kFiles.at(name).size(), std::nullopt});
    // Set after the caller's options have been taken in, so it holds whatever they say.
    options.direct = true;
    auto created = ParakeetEngine::new_with_catalogue(base.value_or(dir_.path()), {spec}, std::move(options));
    ASSERT_TRUE(created) << created.error();
    engine_ = *created;
    // Lets the engine look at the folder before the case begins. A failed ASSERT here leaves
    // start() but not the calling test.
    ASSERT_TRUE(engine_->discover_models());
  }
  fs::path model_dir() const { return engine_->models_dir() / "tiny"; }

  std::expected<void, DownloadError> download() {
    // The hook runs before the lock is taken, so it may do slow work such as removing a file
    // without holding the mutex. It runs inside the report call, and thus before the engine goes
    // on with that file.
    return runtime_.block_on(engine_->download_model_detailed("tiny", [this](const DownloadProgress& p) {
      if (on_report_) on_report_(p);
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
    }));
  }
  // Dereferences the lookup unchecked, which relies on start() having registered "tiny".
  ModelStatus status() const { return engine_->find_model("tiny")->status; }

  // Runs a task on the runtime; its result arrives through the future.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    // Shared, because the promise must live until the task has set it, which may be after this
    // function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda captures nothing and gets the task and the promise as parameters. Those are moved
    // or copied into the coroutine's frame, while captures would be lost with the temporary
    // lambda.
    runtime_.handle().spawn([](boost::asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> out)
                                -> boost::asio::awaitable<void> { out->set_value(co_await std::move(inner)); }(
                                std::move(task), promise));
    return future;
  }
  void wait_for_requests(std::size_t count) {
    while (server_->requests().size() < count) std::this_thread::sleep_for(5ms);
  }

  // Members are destroyed in reverse order, so the engine and the server go before the runtime,
  // and the folder is removed last.
  TempDir dir_;
  runtime::Runtime runtime_ = runtime::Runtime::multi_thread({.worker_threads = 2});
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<ParakeetEngine> engine_;
  std::mutex mutex_;
  // Guarded by mutex_ while a download runs. The cases read it without the lock, which is fine
  // once download() has returned.
  std::vector<DownloadProgress> reports_;
  std::function<void(const DownloadProgress&)> on_report_;
};

TEST_F(ParakeetDownload, FullDownloadWritesEveryFileAndReportsOneFinalRecord) {
  start([](const SeenRequest& seen, std::size_t) { return good(seen); });
  ASSERT_TRUE(download());
  for (const auto& name : kOrder) EXPECT_EQ(read(model_dir() / name), kFiles.at(name)) << name;
  for (const auto& name : kOrder) EXPECT_FALSE(fs::exists(model_dir() / (name + ".partial")));
  EXPECT_EQ(status(), ModelStatus::available());
  auto seen = server_->requests();
  // One request per file: a fresh download asks for no sizes beforehand.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/repo/a.bin");
  EXPECT_FALSE(seen[0].range);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().progress, 100);
  EXPECT_EQ(reports_.back().downloaded_bytes, kTotal);
  EXPECT_EQ(reports_.back().total_bytes, kTotal);
  // Leaves out the last report, the one allowed to say 100. The form i + 1 < size also avoids the
  // wrap that size - 1 would give on an empty list.
  for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
    EXPECT_LE(reports_[i].progress, 99);
    if (i > 0) {
      // The byte count runs on across file boundaries and must not fall back when the next file
      // starts.
      EXPECT_GE(reports_[i].downloaded_bytes, reports_[i - 1].downloaded_bytes);
    }
  }
  EXPECT_FALSE(engine_->download_active("tiny"));
}

TEST_F(ParakeetDownload, CompleteFilesAreSkippedAndPartialFilesResumed) {
  start([](const SeenRequest& seen, std::size_t) { return good(seen); });
  fs::create_directories(model_dir());
  write_file(model_dir() / "a.bin", kFiles.at("a.bin"));
  // 1000 of 9000 bytes under the .partial name, which is what makes the engine send a Range. c.txt
  // has nothing on disk and is fetched whole.
  write_file(model_dir() / "b.bin.partial", kFiles.at("b.bin").substr(0, 1000));
  ASSERT_TRUE(download());
  auto seen = server_->requests();
  // Two requests for three files: a.bin already has its exact size and is not asked for.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/repo/b.bin");
  EXPECT_EQ(seen[0].range, "bytes=1000-");
  EXPECT_EQ(read(model_dir() / "b.bin"), kFiles.at("b.bin"));
  // The skipped file and the accepted resume each report with speed 0.
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].downloaded_bytes, 40'000u);
  EXPECT_EQ(reports_[0].speed_mbps, 0.0);
  // The 40'000 bytes of a.bin plus the 1000 already held for b.bin, reported before new bytes
  // arrive. Bytes that were not transferred in this run must not count towards the speed.
  EXPECT_EQ(reports_[1].downloaded_bytes, 41'000u);
  EXPECT_EQ(reports_[1].speed_mbps, 0.0);
}

TEST_F(ParakeetDownload, IgnoredRangeAndUnsatisfiableRangeStartTheFileOver) {
  start([](const SeenRequest& seen, std::size_t) {
    const std::string& body = kFiles.at(file_of(seen));
    if (file_of(seen) == "a.bin") return plain(200, "OK", body);  // ignores Range
    if (seen.range) {
      return plain(416, "Range Not Satisfiable", "", std::format("Content-Range: bytes */{}\r\n", body.size()));
    }
    return plain(200, "OK", body);
  });
  fs::create_directories(model_dir());
  // The filler letter does not occur in the real content, so any stale byte that survives shows up
  // in the comparison.
  write_file(model_dir() / "a.bin.partial", std::string(500, 'X'));
  write_file(model_dir() / "b.bin.partial", std::string(500, 'Y'));
  ASSERT_TRUE(download());
  EXPECT_EQ(read(model_dir() / "a.bin"), kFiles.at("a.bin"));
  EXPECT_EQ(read(model_dir() / "b.bin"), kFiles.at("b.bin"));
  auto seen = server_->requests();
  // One request for a.bin, whose 200 answer is used directly in place of the old bytes; two for
  // b.bin, with and without Range; one for c.txt.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].range, "bytes=500-");
  EXPECT_FALSE(seen[2].range);  // the 416 is followed by a plain GET
}

// b.bin has 1000 bytes on disk when each run starts; every way its
// transfer can fail gives its own text and keeps what was on the disk.
TEST_F(ParakeetDownload, FailuresKeepPartialFilesAndGiveTheirTexts) {
  // The subtraction wraps to the largest size, which no real file here can have, so it can mark
  // "the file must be gone" inside the same optional.
  constexpr std::optional<std::size_t> kGone = std::size_t{0} - 1;
  using Setup = std::function<void(const fs::path& partial)>;
  using OnReport = std::function<void(const DownloadProgress&, const fs::path& partial)>;
  // The constructor lets the entries leave out the trailing fields and pass plain lambdas where
  // std::function members are stored.
  struct Case {
    Case(const char* what, std::function<Reply(const SeenRequest&, std::size_t, const fs::path&)> reply,
         std::string text, std::optional<std::size_t> kept, bool prefix = false, Setup setup = {},
         OnReport on_report = {})
        : what(what),
          reply(std::move(reply)),
          text(std::move(text)),
          kept(kept),
          prefix(prefix),
          setup(std::move(setup)),
          on_report(std::move(on_report)) {}
    const char* what;
    std::function<Reply(const SeenRequest&, std::size_t index, const fs::path& partial)> reply;
    std::string text;
    std::optional<std::size_t> kept;  // bytes of b.bin.partial afterwards; nullopt: at most the size; kGone: none
    bool prefix;                      // `text` is how the error starts (the client's own words follow)
    Setup setup;
    OnReport on_report;
  };
  auto unsatisfied = [](std::string range) {
    // Captures the text by value, as the returned lambda is used long after this helper has ended.
    // An empty text means that no Content-Range header is sent at all.
    return [range](const SeenRequest&, std::size_t, const fs::path&) {
      return plain(416, "Range Not Satisfiable", "", range.empty() ? "" : "Content-Range: " + range + "\r\n");
    };
  };
  // The first answer for b.bin is a 416 that agrees on the size; the second
  // (without Range) is `then`.
  auto after_416 = [](Reply then) {
    return [then](const SeenRequest& seen, std::size_t, const fs::path&) {
      // The total 9000 matches the catalogue, so the engine accepts the 416 and asks again without
      // Range. A missing range therefore marks the second request.
      if (seen.range) return plain(416, "Range Not Satisfiable", "", "Content-Range: bytes */9000\r\n");
      return then;
    };
  };
  const std::string b = kFiles.at("b.bin");
  const Case cases[] = {
      {"404", [](const SeenRequest&, std::size_t, const fs::path&) { return plain(404, "Not Found", "no"); },
       "Download failed for b.bin with status 404 Not Found", 1000},
      {"wrong range",
       [b](const SeenRequest&, std::size_t, const fs::path&) {
         // The answer is consistent in itself, 8100 bytes from 900 on, but the request asked for
         // 1000 on. Appending it would repeat 100 bytes, so it must be refused before anything is
         // written.
         return plain(206, "Partial Content", b.substr(900), "Content-Range: bytes 900-8999/9000\r\n");
       },
       "Partial response range 900-8999 / 9000 does not match 1000-8999 / 9000", 1000},
      {"stream cut",
       [b](const SeenRequest&, std::size_t, const fs::path&) {
         Reply r;
         // Promises 8000 bytes but sends 3000 and closes, so the client itself notices the break.
         // Its wording is not pinned, hence the prefix match. The 3000 bytes that came are kept:
         // 1000 + 3000 = 4000.
         r.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 8000\r\nContent-Range: bytes 1000-8999/9000\r\n"
                  "Connection: close\r\n";
         r.body = b.substr(1000, 3000);
         return r;
       },
       "Download stream failed for b.bin: ", 4000, true},
      {"short body",
       [b](const SeenRequest&, std::size_t, const fs::path&) {
         Reply r;
         // The same 3000 bytes without a Content-Length. Closing is then a regular end of the
         // body, so the transfer looks complete and the engine's own size check has to catch it.
         r.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-8999/9000\r\nConnection: close\r\n";
         r.body = b.substr(1000, 3000);
         return r;
       },
       "b.bin stored 4000 bytes, expected exactly 9000 bytes", 4000},
      {"overlong",
       [b](const SeenRequest&, std::size_t, const fs::path&) {
         Reply r;
         // Again no length, so the four surplus bytes come to light during reading and not from
         // the header. The 200 starts the file over, and what stays on disk may be at most the
         // 9000 expected bytes.
         r.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
         r.body = b + "more";
         return r;
       },
       "b.bin response exceeds its exact 9000 byte size", std::nullopt},
      {"416 without range", unsatisfied(""), "416 response is missing Content-Range", 1000},
      {"416 satisfied", unsatisfied("bytes 0-8999/9000"), "416 response has a satisfied Content-Range", 1000},
      {"416 other total", unsatisfied("bytes */9001"), "416 response reports 9001 total bytes, expected 9000", 1000},
      {"416 not bytes", unsatisfied("bytes=*/9000"), "Content-Range must use bytes: bytes=*/9000", 1000},
      {"416 then 206",
       after_416(plain(206, "Partial Content", b, "Content-Range: bytes 0-8999/9000\r\n")),
       "Expected full 200 response, received 206 Partial Content", 1000},
      {"416 then 404", after_416(plain(404, "Not Found", "")), "Expected full 200 response, received 404 Not Found",
       1000},
      {"metadata",
       [](const SeenRequest& seen, std::size_t, const fs::path&) { return good(seen); },
       "Failed to read b.bin metadata: Is a directory (os error 21)", std::nullopt, false,
       [](const fs::path& partial) {
         // A folder takes the place of the partial file before the run, so reading its size
         // already fails. The expected error numbers and words are those of Linux.
         fs::remove(partial);
         fs::create_directories(partial);
       }},
      {"vanished before resume",
       [](const SeenRequest& seen, std::size_t, const fs::path& partial) {
         // The script runs after the engine has measured the partial file and chosen its Range,
         // but before it opens the file to append. Removing it here hits that gap, and the engine
         // must not create a new file with its start missing.
         fs::remove(partial);
         return good(seen);
       },
       "Failed to open b.bin for resume: No such file or directory (os error 2)", kGone},
      {"replace refused",
       [b](const SeenRequest&, std::size_t, const fs::path& partial) {
         // Uses the same gap with a full 200 answer, so it is the replacing of the old file that
         // fails and not the resuming.
         fs::remove(partial);
         fs::create_directories(partial);
         return plain(200, "OK", b);
       },
       "Failed to replace b.bin: Is a directory (os error 21)", std::nullopt},
      {"gone after download", [](const SeenRequest& seen, std::size_t, const fs::path&) { return good(seen); },
       "Failed to read b.bin after download: No such file or directory (os error 2)", kGone, false, {},
       [](const DownloadProgress& p, const fs::path& partial) {
         // 49'000 is a.bin plus all of b.bin, reported when the last bytes are counted. The file
         // disappears inside that report, before the engine measures the finished download.
         if (p.downloaded_bytes == 49'000) fs::remove(partial);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    // Built by hand, because the script needs the path before start() has made an engine to ask.
    // The ASSERT after start() confirms that both agree on it.
    const fs::path partial = dir_.path() / c.what / "parakeet" / "tiny" / "b.bin.partial";
    start(
        [&c, &partial](const SeenRequest& seen, std::size_t index) {
          // Just b.bin misbehaves. a.bin arrives in full first, so the failure happens in the
          // middle of a model.
          return file_of(seen) == "b.bin" ? c.reply(seen, index, partial) : good(seen);
        },
        {}, dir_.path() / c.what);
    ASSERT_EQ(model_dir() / "b.bin.partial", partial);
    fs::create_directories(model_dir());
    write_file(partial, kFiles.at("b.bin").substr(0, 1000));
    if (c.setup) c.setup(partial);
    on_report_ = [&c, &partial](const DownloadProgress& p) {
      if (c.on_report) c.on_report(p, partial);
    };
    auto outcome = download();
    // The hook refers to locals of this loop pass and must be dropped before they go out of scope.
    on_report_ = nullptr;
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().cancelled);
    if (c.prefix) {
      EXPECT_TRUE(outcome.error().text().starts_with(c.text)) << outcome.error().text();
    } else {
      EXPECT_EQ(outcome.error().text(), c.text);
    }
    // Has to be tested first: kGone is a set optional too, and the next branch would take it for a
    // byte count.
    if (c.kept == kGone) {
      EXPECT_FALSE(fs::exists(partial));
    } else if (c.kept) {
      EXPECT_EQ(fs::file_size(partial), *c.kept);
      // Besides the count, the bytes must be a true beginning of the file, or a later resume would
      // build on wrong data.
      EXPECT_EQ(read(partial), kFiles.at("b.bin").substr(0, *c.kept));
    } else if (fs::is_regular_file(partial)) {
      EXPECT_LE(fs::file_size(partial), 9000u);
    }
    // The final name must not appear after a failure, since a file there with the right size would
    // be skipped by the next run.
    EXPECT_FALSE(fs::exists(model_dir() / "b.bin"));
    EXPECT_EQ(status(), ModelStatus::missing());
    EXPECT_FALSE(engine_->download_active("tiny"));
  }
}

// The default model's files come from its hub repository when no mirror
// host is named, and their exact catalogue sizes are still enforced.
TEST(ParakeetDefaultModel, FetchedFromTheHubRepositoryWithExactSizes) {
  // Answers every request with ten bytes, far from any size needed, so that nothing large is
  // transferred.
  ScriptedServer hub([](const SeenRequest&, std::size_t) { return plain(200, "OK", "0123456789"); });
  const ModelSpec spec = make_catalogue({"", hub.base(), "istupakov", "main"})[0];
  ASSERT_EQ(spec.name, "parakeet-tdt-0.6b-v3-int8");
  TempDir dir;
  EngineOptions options;
  options.direct = true;
  auto engine = ParakeetEngine::new_with_catalogue(dir.path(), {spec}, options);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE((*engine)->discover_models());
  auto rt = runtime::Runtime::multi_thread({.worker_threads = 1});
  auto outcome = rt.block_on((*engine)->download_model_detailed(spec.name, {}));
  ASSERT_FALSE(outcome);
  // The declared length of 10 is compared with the catalogue's size, so the answer is refused by
  // its header and not after reading the body.
  EXPECT_EQ(outcome.error().text(), "Full response declared 10 bytes, expected 652183999");
  // The run stops at the first file that fails instead of trying the others.
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].target, "/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main/encoder-model.int8.onnx");
  EXPECT_FALSE(fs::exists((*engine)->models_dir() / spec.name / "encoder-model.int8.onnx"));
}

TEST_F(ParakeetDownload, StallEndsTheRunAndTheRetryContinues) {
  EngineOptions options;
  // Short enough for a quick test; it appears in the expected text as 0.2 seconds.
  options.stall_limit = 200ms;
  start(
      [](const SeenRequest& seen, std::size_t index) {
        if (index == 0) {
          Reply r = plain(200, "OK", kFiles.at("a.bin").substr(0, 7000));
          // Replaces the header that plain() made for 7000 bytes with one that promises 40000. As
          // the connection is held, the client sees silence instead of a cut, which is what the
          // stall limit is for.
          r.head = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n";
          r.hold = true;
          return r;
        }
        return good(seen);
      },
      options);
  auto outcome = download();
  // Comes after download() has returned, so the run must have ended through its own limit and not
  // because the server let go.
  server_->release();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Download timeout for a.bin: no data received for 0.2 seconds");
  EXPECT_EQ(fs::file_size(model_dir() / "a.bin.partial"), 7000u);
  ASSERT_TRUE(download());
  // The retry is the server's second request, index 1, and continues at the 7000 bytes kept by the
  // timeout.
  EXPECT_EQ(server_->requests()[1].range, "bytes=7000-");
  EXPECT_EQ(read(model_dir() / "a.bin"), kFiles.at("a.bin"));
}

TEST_F(ParakeetDownload, CancelMidwayKeepsThePartialFileAndTheOldModel) {
  start([](const SeenRequest& seen, std::size_t) {
    if (file_of(seen) == "b.bin") {
      Reply r = plain(200, "OK", kFiles.at("b.bin").substr(0, 4000));
      // Promises 9000 bytes and holds after 4000, which leaves the run waiting in the middle of
      // b.bin until it is cancelled.
      r.head = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n";
      r.hold = true;
      return r;
    }
    return good(seen);
  });
  // An earlier model: a.bin and c.txt complete, b.bin of another size.
  fs::create_directories(model_dir());
  write_file(model_dir() / "a.bin", kFiles.at("a.bin"));
  // Five bytes are not the catalogue's size, so the file is fetched again. The new data goes to
  // .partial, and the old file stays until a complete one can replace it.
  write_file(model_dir() / "b.bin", "old b");
  write_file(model_dir() / "c.txt", kFiles.at("c.txt"));
  auto got_bytes = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  auto running = spawn(engine_->download_model_detailed("tiny", [got_bytes, once](const DownloadProgress& p) {
    // 40'000 for the skipped a.bin plus 4'000 of b.bin. The flag is needed because a second report
    // with the same total would set the promise twice, which throws.
    if (p.downloaded_bytes == 44'000) std::call_once(*once, [&] { got_bytes->set_value(); });
  }));
  // Makes sure that the cancel meets a running transfer with bytes received, not one that has yet
  // to start.
  got_bytes->get_future().wait();
  EXPECT_EQ(engine_->find_model("tiny")->status.kind, ModelStatus::Kind::downloading);
  // The 30 seconds are an upper bound. The answer "cancelled" means that the run has ended within
  // it.
  EXPECT_EQ(runtime_.block_on(engine_->cancel_download_with_timeout("tiny", 30s)), CancelDownloadOutcome::cancelled);
  auto outcome = running.get();
  server_->release();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled);
  EXPECT_EQ(outcome.error().text(), "Download cancelled by user");
  EXPECT_EQ(read(model_dir() / "b.bin"), "old b");
  EXPECT_EQ(read(model_dir() / "a.bin"), kFiles.at("a.bin"));
  EXPECT_EQ(read(model_dir() / "b.bin.partial"), kFiles.at("b.bin").substr(0, 4000));
  EXPECT_EQ(status(), ModelStatus::missing());
  // Nothing runs any more: a cancel answers at once.
  EXPECT_EQ(runtime_.block_on(engine_->cancel_download_with_timeout("tiny", 0ms)), CancelDownloadOutcome::cancelled);
}

TEST_F(ParakeetDownload, SecondDownloadIsRefusedAndDiscoveryShowsTheRunning) {
  start([](const SeenRequest& seen, std::size_t) {
    Reply r = plain(200, "OK", "");
    // Promises the full size and sends nothing, so the run stays active without progress for as
    // long as the case needs.
    r.head = std::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", kFiles.at(file_of(seen)).size());
    r.hold = true;
    return r;
  });
  // Two complete files and no third: corrupted, but downloading.
  fs::create_directories(model_dir());
  write_file(model_dir() / "a.bin", kFiles.at("a.bin"));
  write_file(model_dir() / "b.bin", kFiles.at("b.bin"));
  auto running = spawn(engine_->download_model_detailed("tiny", {}));
  // Without this wait the second download could start first and become the one that runs.
  wait_for_requests(1);
  std::vector<DownloadProgress> refused_reports;
  auto second = runtime_.block_on(
      engine_->download_model_detailed("tiny", [&](const DownloadProgress& p) { refused_reports.push_back(p); }));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Download already in progress for model: tiny");
  // The refusal must not reach the second caller's callback, as a report would look like progress
  // of its own run.
  EXPECT_TRUE(refused_reports.empty());
  // Created just before discovery, so that it collects what discovery logs. The incomplete folder
  // would look corrupted, but for a running download no warning may appear.
  common::log::CaptureSink capture(common::log::Level::warn);
  auto models = engine_->discover_models();
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0].status, ModelStatus::downloading(0));
  EXPECT_TRUE(capture.messages(kEngineTarget).empty());
  // A cancel that cannot wait answers "pending"; the run still ends cancelled.
  EXPECT_EQ(runtime_.block_on(engine_->cancel_download_with_timeout("tiny", 0ms)), CancelDownloadOutcome::pending);
  // The cancel answered before the run had stopped, but the request stands: the run ends as
  // cancelled with the server still holding.
  auto outcome = running.get();
  server_->release();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled);
}

// --- The commands and their events --------------------------------------------------------

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, ordered_json>> seen;
  int tray_refreshes = 0;
  DownloadHooks hooks() {
    return DownloadHooks{[this](std::string_view event, const ordered_json& payload) {
                           std::lock_guard lock(mutex);
                           seen.emplace_back(std::string(event), payload);
                           return true;
                         },
                         [this] {
                           std::lock_guard lock(mutex);
                           ++tray_refreshes;
                         }};
  }
};

TEST_F(ParakeetDownload, DownloadCommandEmitsProgressThenCompleteThenRefreshesTheTray) {
  start([](const SeenRequest& seen, std::size_t) { return good(seen); });
  Events events;
  auto answer = runtime_.block_on(download_model_command(engine_, "tiny", events.hooks()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ordered_json(nullptr));
  ASSERT_GE(events.seen.size(), 2u);
  // The last event is the completion, so the one before it must be the final progress record.
  const auto& last_progress = events.seen[events.seen.size() - 2];
  EXPECT_EQ(last_progress.first, "parakeet-model-download-progress");
  std::vector<std::string> keys;
  for (const auto& item : last_progress.second.items()) keys.push_back(item.key());
  // Key names and their order are both compared, so renaming or moving a field in the payload
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"modelName", "progress", "downloaded_bytes", "total_bytes", "downloaded_mb",
                                            "total_mb", "speed_mbps", "status"}));
  EXPECT_EQ(last_progress.second["modelName"], "tiny");
  EXPECT_EQ(last_progress.second["progress"], 100);
  EXPECT_EQ(last_progress.second["downloaded_bytes"], kTotal);
  EXPECT_EQ(last_progress.second["total_bytes"], kTotal);
  // A megabyte is 1048576 bytes here, so 49'300 bytes give about 0.047.
  EXPECT_DOUBLE_EQ(last_progress.second["total_mb"].get<double>(), kTotal / 1048576.0);
  EXPECT_EQ(last_progress.second["status"], "completed");
  EXPECT_EQ(events.seen.back().first, "parakeet-model-download-complete");
  EXPECT_EQ(events.seen.back().second.dump(), R"({"modelName":"tiny"})");
  // Covers the events before the last two. "completed" may therefore not appear before the final
  // record.
  for (std::size_t i = 0; i + 2 < events.seen.size(); ++i) EXPECT_EQ(events.seen[i].second["status"], "downloading");
  EXPECT_EQ(events.tray_refreshes, 1);
}

TEST_F(ParakeetDownload, CancelledDownloadCommandAnswersNullWithOneCancelledEvent) {
  start([](const SeenRequest&, std::size_t) {
    Reply r = plain(200, "OK", kFiles.at("a.bin").substr(0, 30'000));
    r.head = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n";
    r.hold = true;
    return r;
  });
  Events events;
  auto running = spawn(download_model_command(engine_, "tiny", events.hooks()));
  // Cancel once bytes are on their way to the disk.
  for (;;) {
    {
      // The inner block releases the lock before the sleep, so the hook can add its event in the
      // meantime.
      std::lock_guard lock(events.mutex);
      if (!events.seen.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime_.block_on(cancel_download_command(engine_, "tiny", 30s)), ordered_json("cancelled"));
  auto answer = running.get();
  server_->release();
  ASSERT_TRUE(answer) << answer.error();
  // A cancel is not an error for the one who started the download: the command succeeds with null,
  // and the event tells the difference.
  EXPECT_EQ(*answer, ordered_json(nullptr));
  int cancelled = 0;
  for (const auto& [event, payload] : events.seen) {
    // Neither the complete nor the error event may follow a cancel.
    EXPECT_EQ(event, "parakeet-model-download-progress");
    if (payload.contains("status") && payload["status"] == "cancelled") {
      ++cancelled;
      // The cancelled record is a shorter one, with progress 0 and no byte counts, so a listener
      // cannot expect the full set of keys.
      EXPECT_EQ(payload.dump(), R"({"modelName":"tiny","progress":0,"status":"cancelled"})");
    }
  }
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(events.tray_refreshes, 0);
  EXPECT_TRUE(fs::exists(model_dir() / "a.bin.partial"));
}

TEST_F(ParakeetDownload, FailedAndUnknownDownloadsEmitTheErrorEvent) {
  start([](const SeenRequest&, std::size_t) { return plain(404, "Not Found", ""); });
  Events events;
  auto answer = runtime_.block_on(download_model_command(engine_, "tiny", events.hooks(), true));
  // The answer carries a leading sentence that the event leaves out: the event below holds just
  // the download's own text.
  EXPECT_EQ(answer.error(), "Failed to download Parakeet model: Download failed for a.bin with status 404 Not Found");
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].first, "parakeet-model-download-error");
  EXPECT_EQ(events.seen[0].second.dump(),
            R"({"modelName":"tiny","error":"Download failed for a.bin with status 404 Not Found"})");
  // A refused first request must not leave an empty partial file behind.
  EXPECT_FALSE(fs::exists(model_dir() / "a.bin.partial"));

  events.seen.clear();
  answer = runtime_.block_on(download_model_command(engine_, "nope", events.hooks()));
  EXPECT_EQ(answer.error(), "Failed to download Parakeet model: Model nope not found");
  // An unknown name fails before any transfer but is still announced by the one error event.
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].second.dump(), R"({"modelName":"nope","error":"Model nope not found"})");

  events.seen.clear();
  // Without an engine the command answers with an error and emits nothing, unlike the failures
  // above.
  EXPECT_EQ(runtime_.block_on(download_model_command(nullptr, "tiny", events.hooks())).error(),
            "Parakeet engine not initialized");
  EXPECT_EQ(runtime_.block_on(cancel_download_command(nullptr, "tiny")).error(), "Parakeet engine not initialized");
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(runtime_.block_on(cancel_download_command(engine_, "tiny")), ordered_json("cancelled"));
}

TEST_F(ParakeetDownload, DeleteTakesOnlyAvailableOrCorruptedModels) {
  start([](const SeenRequest& seen, std::size_t) { return good(seen); });
  EXPECT_EQ(runtime_.block_on(delete_corrupted_model_command(engine_, "tiny")).error(),
            "Failed to delete Parakeet model: Can only delete corrupted or available Parakeet models. Model 'tiny' "
            "has status: Missing");
  EXPECT_EQ(runtime_.block_on(delete_corrupted_model_command(engine_, "other")).error(),
            "Failed to delete Parakeet model: Parakeet model 'other' not found");
  fs::create_directories(model_dir());
  // One file of a wrong size makes the model deletable. The command judges by the status the
  // engine holds, so discovery has to run before it notices the change.
  write_file(model_dir() / "a.bin", "short");
  ASSERT_TRUE(engine_->discover_models());
  EXPECT_EQ(runtime_.block_on(delete_corrupted_model_command(engine_, "tiny")),
            ordered_json("Successfully deleted Parakeet model 'tiny'"));
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_EQ(status(), ModelStatus::missing());

  // A corrupted model whose directory has gone meanwhile.
  fs::create_directories(model_dir());
  ASSERT_TRUE(engine_->discover_models());
  // remove() takes an empty folder only, which suffices here as nothing was put in it. The engine
  // still believes in the corrupted model it found a moment ago.
  fs::remove(model_dir());
  common::log::CaptureSink capture(common::log::Level::warn);
  EXPECT_EQ(runtime_.block_on(delete_corrupted_model_command(engine_, "tiny")),
            ordered_json("Successfully deleted Parakeet model 'tiny'"));
  // A folder that is already gone counts as a successful deletion, with a warning as the trace.
  EXPECT_EQ(capture.messages(kEngineTarget),
            (std::vector<std::string>{std::format("Directory '{}' does not exist, nothing to delete", model_dir().string())}));
}

TEST_F(ParakeetDownload, LoadCommandEmitsStartedThenFailed) {
  start([](const SeenRequest& seen, std::size_t) { return good(seen); });
  // A second engine on which discover_models() is not called, so the load fails with "not found"
  // although the name is that of the default model.
  auto fresh = ParakeetEngine::new_with_models_dir(dir_.path() / "other");
  ASSERT_TRUE(fresh);
  Events events;
  auto answer = runtime_.block_on(load_model_command(*fresh, "parakeet-tdt-0.6b-v3-int8", events.hooks().emit));
  EXPECT_EQ(answer.error(), "Failed to load Parakeet model: Model parakeet-tdt-0.6b-v3-int8 not found");
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].first, "parakeet-model-loading-started");
  EXPECT_EQ(events.seen[0].second.dump(), R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})");
  // The started event goes out before the lookup, so a failure must be followed by this one to end
  // the loading state. Its error is the full answer text, prefix included, unlike the download's
  // error event.
  EXPECT_EQ(events.seen[1].first, "parakeet-model-loading-failed");
  EXPECT_EQ(events.seen[1].second.dump(),
            R"({"modelName":"parakeet-tdt-0.6b-v3-int8","error":"Failed to load Parakeet model: Model )"
            R"(parakeet-tdt-0.6b-v3-int8 not found"})");
  events.seen.clear();
  EXPECT_EQ(runtime_.block_on(load_model_command(nullptr, "x", events.hooks().emit)).error(),
            "Parakeet engine not initialized");
  // The missing engine is noticed before the started event, so a listener is not left waiting for
  // an end.
  EXPECT_TRUE(events.seen.empty());
}

}  // namespace
}  // namespace app_lib::parakeet_engine
