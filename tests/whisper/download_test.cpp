// Model downloads against a loopback server: the file only ever replaces
// the model after its checks, failures and cancellations leave the old
// model alone, progress cadence, cancellation and deletion.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <format>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/whisper_model_file.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {
namespace {

namespace fs = std::filesystem;
using whisper_test::sized_file;
using whisper_test::TempDir;

// Exercises the download path end to end: a local HTTP server plays the model host, and a Fixture
// holds an engine on a temporary directory. Bytes arrive in a partial file beside the target, and
// the tests check what is left of both files, the reported status and the progress values.
// Handlers and some downloads run on other threads, so shared values are atomic or locked. Tests
// that need a transfer to stay open use trickle(), which sends until the engine hangs up or the
// server is released.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A model whisper.cpp loads, just above the catalogue's minimum for
// "tiny-q5_1".
const std::string& model_body() {
  // Built on the first call and kept for the whole process, so tests and server threads can hold
  // the reference without copying a body of more than 27 MiB.
  static const std::string body = fennelstow_test::whisper_model_bytes();
  return body;
}

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Binding happens before the thread starts, so the port is known by the time url() is used.
  // Waiting until the server is ready keeps a first request from arriving too early. The handler
  // runs on server threads, so whatever it captures must outlive this object.
  explicit Server(Handler handler) : handler_(std::move(handler)) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        agents_.push_back(request.get_header_value("User-Agent"));
      }
      // Called after the lock is gone, so a slow handler does not block agents() or other
      // requests.
      handler_(request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~Server() {
    // Releasing first lets a trickle() body end by itself before the server is stopped and its
    // thread joined.
    release();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/model.bin") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, since requests may still be adding entries.
  std::vector<std::string> agents() const {
    std::lock_guard lock(mutex_);
    return agents_;
  }
  // Ends every held response.
  void release() { released_ = true; }
  bool released() const { return released_; }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> agents_;
  std::atomic<bool> released_{false};
};

// A body sent in 64 KiB blocks that never ends until released (or stops
// after `limit` bytes).
void trickle(Server& server, httplib::Response& response, std::atomic<std::uint64_t>& sent) {
  // The provider is called again for each block after the handler has returned, so it holds
  // references: both the server and the counter must outlive the response.
  response.set_chunked_content_provider("application/octet-stream", [&server, &sent](std::size_t, httplib::DataSink& sink) {
    if (server.released()) {
      sink.done();
      return true;
    }
    std::string block(64 * 1024, 'x');
    // The first block starts with the GGML magic in little-endian byte order, so the body is not
    // turned away as an HTML page would be. Later blocks are plain filler.
    if (sent == 0) block.replace(0, 4, "lmgg");
    sent += block.size();
    sink.write(block.data(), block.size());
    // The pause limits the stream to about 12.5 MiB per second (64 KiB every 5 ms), which leaves
    // time to act in mid-transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
}

EngineOptions cpu_options() {
  EngineOptions options;
  options.cpu_only = true;
  return options;
}

// The directory is declared before the engine because the engine is built from its path; it is
// also removed only after the engine is gone.
struct Fixture {
  TempDir dir;
  WhisperEngine engine;
  std::mutex mutex;
  std::vector<unsigned> progress;

  // The lambda changes the by-value parameter before the engine receives it, so a test can set
  // hooks or a clock and still get a CPU-only engine.
  explicit Fixture(EngineOptions options = {})
      : engine(*WhisperEngine::new_with_models_dir(dir.path() / "models", [&] {
          options.cpu_only = true;
          return options;
        }())) {
    // This scan sees an empty directory. A test that writes a model file later has to call
    // discover_models() again.
    engine.discover_models();
  }
  ProgressCallback recorder() {
    // Captures this, so the Fixture must outlive the download. The lock matters when the download
    // runs under std::async. Values are widened to unsigned so that failures print numbers, not
    // characters.
    return [this](std::uint8_t p) {
      std::lock_guard lock(mutex);
      progress.push_back(p);
    };
  }
  fs::path target() const { return dir.path() / "models" / "ggml-tiny-q5_1.bin"; }
  fs::path partial() const { return dir.path() / "models" / "ggml-tiny-q5_1.bin.partial"; }
};

TEST(Download, SuccessPutsTheValidatedFileInPlace) {
  const std::string& body = model_body();
  Server server([&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  Fixture f;
  auto done = f.engine.download_model_from_url("tiny-q5_1", server.url(), f.recorder());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(fs::file_size(f.target()), body.size());
  EXPECT_FALSE(fs::exists(f.partial()));
  auto info = f.engine.model_info("tiny-q5_1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, ModelStatus::available());
  EXPECT_EQ(info->path, f.target());
  EXPECT_EQ(server.agents(), std::vector<std::string>{"Fennelstow/0.1.2"});
  ASSERT_GE(f.progress.size(), 2u);
  EXPECT_EQ(f.progress.front(), 0u);
  EXPECT_EQ(f.progress.back(), 100u);
  // Percentages may repeat but not go back. 0 to 100 gives 101 values and the closing 100 makes
  // 102, just within the limit below.
  EXPECT_TRUE(std::is_sorted(f.progress.begin(), f.progress.end()));
  // Once per whole percent at most (plus the final 100).
  EXPECT_LE(f.progress.size(), 103u);
}

TEST(Download, FailuresLeaveNoFileAndKeepAWorkingModel) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // A well-formed model with a small state, so it passes the header check and fails on size alone.
  const std::string small = fennelstow_test::whisper_model_bytes({.state = 64});
  // The HTML body is also far below the minimum, yet its error names the magic number: the header
  // is judged before the size. The minimum of 28311552 bytes is exactly 27 MiB.
  const std::vector<Case> cases = {
      {"404", 404, "missing", "Download failed with status: 404 Not Found"},
      {"html", 200, "<html><body>login</body></html>",
       R"(Invalid model file: missing GGML/GGUF magic number. Found: "<htm")"},
      {"too small", 200, small,
       std::format("Downloaded model file is too small: {} bytes (expected at least 28311552 bytes)", small.size())},
  };
  for (const auto& c : cases) {
    // Each failure runs twice, without and with an earlier model, because clean-up must remove the
    // partial file but leave an existing target alone.
    for (bool had_model : {false, true}) {
      Server server([&](const httplib::Request&, httplib::Response& response) {
        response.status = c.status;
        response.set_content(c.body, "text/html");
      });
      Fixture f;
      if (had_model) {
        fs::create_directories(f.target().parent_path());
        fennelstow_test::write_whisper_model(f.target());
        f.engine.discover_models();
      }
      auto done = f.engine.download_model_from_url("tiny-q5_1", server.url(), f.recorder());
      ASSERT_FALSE(done) << c.name;
      EXPECT_FALSE(done.error().cancelled);
      EXPECT_EQ(done.error().text(), c.error) << c.name;
      EXPECT_FALSE(fs::exists(f.partial())) << c.name;
      EXPECT_EQ(fs::exists(f.target()), had_model) << c.name;
      if (had_model) {
        EXPECT_EQ(fs::file_size(f.target()), model_body().size());
      }
      EXPECT_EQ(f.engine.model_info("tiny-q5_1")->status,
                had_model ? ModelStatus::available() : ModelStatus::missing())
          << c.name;
      // A new download may start once one has finished.
      auto again = f.engine.download_model_from_url("tiny-q5_1", server.url());
      EXPECT_FALSE(again.has_value());
      EXPECT_EQ(again.error().text().find("already in progress"), std::string::npos);
    }
  }
}

TEST(Download, UnknownNamesAreRefusedBeforeAnyRequest) {
  Fixture f;
  auto done = f.engine.download_model("large-v2", f.recorder());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Unsupported model: large-v2");
  // Not even an initial 0 is reported, since the name is rejected before the download starts.
  EXPECT_TRUE(f.progress.empty());
  EXPECT_EQ(f.engine.download_url("tiny"), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin");
}

TEST(Download, ConnectionRefusedIsAStartFailure) {
  // A server is started and destroyed just to learn a port that was free a moment ago and now has
  // no listener.
  int port = 0;
  {
    Server gone([](const httplib::Request&, httplib::Response&) {});
    // The last colon stands before the port, and stoi stops at the slash: "54321/model.bin" gives
    // 54321.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  Fixture f;
  auto done = f.engine.download_model_from_url("tiny-q5_1", "http://127.0.0.1:" + std::to_string(port) + "/m");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("Failed to start download: ")) << done.error().text();
}

TEST(Download, CancelWhileTransferringKeepsTheOldModel) {
  // Declared before the server, because the provider still counts into it until the server has
  // shut down.
  std::atomic<std::uint64_t> sent{0};
  Server server([&](const httplib::Request&, httplib::Response& response) { trickle(server, response, sent); });
  Fixture f;
  fs::create_directories(f.target().parent_path());
  fennelstow_test::write_whisper_model(f.target());
  f.engine.discover_models();

  auto running = std::async(std::launch::async, [&] {
    return f.engine.download_model_from_url("tiny-q5_1", server.url(), f.recorder());
  });
  // Cancelling only makes sense in mid-transfer, so wait until bytes have been sent and the
  // partial file is on disk.
  ASSERT_TRUE(app_test::eventually([&] { return sent.load() > 0 && fs::exists(f.partial()); }));
  // While it runs: a second download is refused and discovery reports it.
  auto second = f.engine.download_model_from_url("tiny-q5_1", server.url());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Download already in progress for model: tiny-q5_1");
  const auto listed = f.engine.discover_models();
  // Index 6 is the place of tiny-q5_1 in the list. Its complete old file is still there, but a
  // running download takes precedence over what the disk shows.
  EXPECT_EQ(listed[6].status.kind, ModelStatus::Kind::Downloading);

  // The 60 seconds are an upper bound for slow machines; the call answers as soon as the download
  // has cleaned up.
  auto outcome = f.engine.cancel_download_with_timeout("tiny-q5_1", std::chrono::seconds(60));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, CancelDownloadOutcome::Cancelled);
  auto done = running.get();
  ASSERT_FALSE(done);
  // The flag, not the message, tells a cancellation from a failure; the failure cases above expect
  // it to be false.
  EXPECT_TRUE(done.error().cancelled);
  EXPECT_EQ(done.error().text(), "Download cancelled by user");
  EXPECT_FALSE(fs::exists(f.partial()));
  EXPECT_EQ(fs::file_size(f.target()), model_body().size());
  EXPECT_EQ(f.engine.model_info("tiny-q5_1")->status, ModelStatus::available());
  // With nothing left to cancel the answer is the same, so a late or repeated cancel is not an
  // error.
  EXPECT_EQ(*f.engine.cancel_download_with_timeout("tiny-q5_1", std::chrono::seconds(1)), CancelDownloadOutcome::Cancelled);
}

TEST(Download, CancelAnswersPendingWhenCleanUpOutlastsTheWait) {
  std::atomic<std::uint64_t> sent{0};
  std::promise<void> let_go;
  // Shared because the hook is stored as a copyable callable, and a plain future cannot be copied.
  auto gate = let_go.get_future().share();
  Server server([&](const httplib::Request&, httplib::Response& response) { trickle(server, response, sent); });
  EngineOptions options;
  // Holds the download just before it is marked as done, so the 20 ms wait below has to run out.
  options.before_download_done = [gate](std::string_view) { gate.wait(); };
  Fixture f(options);
  auto running = std::async(std::launch::async, [&] { return f.engine.download_model_from_url("tiny-q5_1", server.url()); });
  ASSERT_TRUE(app_test::eventually([&] { return sent.load() > 0; }));
  auto outcome = f.engine.cancel_download_with_timeout("tiny-q5_1", std::chrono::milliseconds(20));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, CancelDownloadOutcome::Pending);
  // Pending did not withdraw the cancellation: once the gate opens, the download still ends as
  // cancelled. The gate must open before get(), which would otherwise wait forever.
  let_go.set_value();
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().cancelled);
  EXPECT_EQ(f.engine.model_info("tiny-q5_1")->status, ModelStatus::missing());
}

TEST(Download, WithoutLengthReportsZeroOnTheClockThenHundred) {
  // The clock moves one second per block the server sends.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  EngineOptions options;
  options.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  std::atomic<int> blocks{0};
  Server server([&](const httplib::Request&, httplib::Response& response) {
    // Chunked sending carries no Content-Length, so no percentage can be worked out and progress
    // stays at 0 until the end.
    response.set_chunked_content_provider("application/octet-stream", [&, now](std::size_t, httplib::DataSink& sink) {
      // The block count gives the offset: after 3 blocks the next starts at 3 MiB. The last block
      // is shorter, because substr stops at the end of the body.
      const std::uint64_t at = static_cast<std::uint64_t>(blocks.load()) * kMiB;
      if (at >= model_body().size()) {
        sink.done();
        return true;
      }
      const std::string block = model_body().substr(at, kMiB);
      ++blocks;
      // A body just over 27 MiB takes about 28 blocks, so about 28 seconds pass on this clock. One
      // report every 2 seconds makes roughly 14, well under the limit of 30.
      ++*now;
      sink.write(block.data(), block.size());
      return true;
    });
  });
  Fixture f(options);
  auto done = f.engine.download_model_from_url("tiny-q5_1", server.url(), f.recorder());
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_GE(f.progress.size(), 4u);
  EXPECT_EQ(f.progress.back(), 100u);
  // Stops before the last entry, which is the closing 100.
  for (std::size_t i = 0; i + 1 < f.progress.size(); ++i) EXPECT_EQ(f.progress[i], 0u);
  // Reports at 0 come with the clock (every 2 s), not with every block.
  EXPECT_LT(f.progress.size(), 30u);
}

TEST(Delete, OnlyAvailableOrCorruptedModels) {
  TempDir dir;
  auto engine = *WhisperEngine::new_with_models_dir(dir.path(), cpu_options());
  // The header is right, but 2 MiB is too little for this model, so the scan marks it as corrupted
  // and not as missing.
  sized_file(dir / "ggml-tiny.bin", 2 * kMiB, "lmgg");          // corrupted (too small)
  fennelstow_test::write_whisper_model(dir / "ggml-tiny-q5_1.bin");  // available
  engine.discover_models();

  // An unknown name and a known model without a file give different errors.
  EXPECT_EQ(engine.delete_model("large-v2").error(), "Model 'large-v2' not found");
  EXPECT_EQ(engine.delete_model("base").error(),
            "Can only delete corrupted or available models. Model 'base' has status: Missing");
  EXPECT_EQ(*engine.delete_model("tiny"), "Successfully deleted corrupted model 'tiny'");
  EXPECT_FALSE(fs::exists(dir / "ggml-tiny.bin"));
  // The engine still has the status from its last scan, so the delete is allowed; a file that is
  // already gone counts as success.
  fs::remove(dir / "ggml-tiny-q5_1.bin");  // removed by hand meanwhile
  EXPECT_EQ(*engine.delete_model("tiny-q5_1"), "Successfully deleted model 'tiny-q5_1'");
  // Deleting updates the stored status by itself; no new scan is needed.
  EXPECT_EQ(engine.model_info("tiny-q5_1")->status, ModelStatus::missing());
  EXPECT_EQ(engine.model_info("tiny")->status, ModelStatus::missing());
}

}  // namespace
}  // namespace app_lib::whisper_engine
