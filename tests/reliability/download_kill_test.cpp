// A model download killed with SIGKILL at random points (fixed seed), from
// a loopback server that sends the model slowly: the working model stays
// the old file until the new one has arrived whole, and is then the new
// one; never a part of either.
#include <signal.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <format>
#include <algorithm>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/whisper_model_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kChild = DOWNLOAD_CHILD_PATH;
// A model the engine's checks accept, just above the smallest size the
// catalogue takes for "tiny-q5_1"; `fill` picks its vocabulary, so that the
// old and the new file differ.
std::string model(char fill) { return fennelstow_test::whisper_model_bytes({.words = fill == 'o' ? 1 : 2}); }
const std::size_t kModelBytes = model('o').size();
constexpr std::size_t kBlock = 512 * 1024;

// In one read: the model is large, and byte-wise reading is slow in the
// sanitizer build.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Serves the new model in blocks with a pause after each.
class SlowServer {
 public:
  explicit SlowServer(const std::string& body) : body_(body) {
    server_.Get("/model.bin", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body_.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      const std::size_t n = std::min(length, kBlock);
                                      std::this_thread::sleep_for(milliseconds(4));
                                      return sink.write(body_.data() + offset, n);
                                    });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~SlowServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return std::format("http://127.0.0.1:{}/model.bin", port_); }

 private:
  const std::string& body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(DownloadKill, AWorkingModelIsNeverReplacedByAPartialOne) {
  const std::string old_model = model('o');
  const std::string new_model = model('n');
  SlowServer server(new_model);
  fennelstow_test::TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  const fs::path target = models / "ggml-tiny-q5_1.bin";
  write_file(target, old_model);

  const fs::path partial = models / "ggml-tiny-q5_1.bin.partial";
  std::mt19937 random(42);
  int kept_old = 0, replaced = 0;
  milliseconds tail{0};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(std::format("round {}", round));
    // What the last kill left arriving is no measure of this download (which
    // starts its partial file over).
    fs::remove(partial);
    fennelstow_test::ChildProcess child({kChild, models.string(), server.url()},
                                        {.stderr_to = fennelstow_test::Stderr::to_file(dir.path() / "stderr.log")});
    ASSERT_EQ(child.read_line(), "started");
    // The kill lands once the new model has arrived up to a random point,
    // or after its last byte, within twice the time its checks and the
    // rename took in the first round (which runs to its end).
    const double share = round == 0 ? 1.0 : std::uniform_real_distribution<double>(0.0, 1.5)(random);
    const auto wanted = static_cast<std::uintmax_t>(std::min(share, 1.0) * static_cast<double>(kModelBytes));
    const auto limit = Clock::now() + std::chrono::minutes(2);
    std::optional<std::string> line;
    for (;;) {
      std::error_code ec;
      const auto arrived = fs::file_size(partial, ec);
      if (!ec && arrived >= wanted) break;
      if ((line = child.read_line(milliseconds(1))) || Clock::now() > limit) break;
    }
    const auto arrived_at = Clock::now();
    if (round == 0) {
      if (!line) line = child.read_line(std::chrono::minutes(2));
      ASSERT_EQ(line, "done") << read_file(dir.path() / "stderr.log");
      ASSERT_EQ(child.exit_code(), 0);
      tail = std::chrono::duration_cast<milliseconds>(Clock::now() - arrived_at);
    } else {
      if (!line && share > 1.0) {
        line = child.read_line(milliseconds(std::uniform_int_distribution<long>(0, 2 * tail.count() + 2)(random)));
      }
      ::kill(child.pid(), SIGKILL);
      (void)child.exit_code();
      if (line) {
        EXPECT_EQ(*line, "done");
      }
    }
    const std::string now = read_file(target);
    ASSERT_TRUE(now == old_model || now == new_model)
        << "the model file holds " << now.size() << " bytes that are neither the old model nor the new one";
    if (now == old_model) {
      ++kept_old;
    } else {
      ++replaced;
      write_file(target, old_model);  // the next round starts from a working old model again
    }
  }
  EXPECT_GT(kept_old, 3);
  std::cout << std::format("{} kills kept the old model, {} rounds ended with the new one; checks and rename {} ms\n",
                           kept_old, replaced, tail.count());
}

// Killing the process cannot show what a power cut would: there the new
// model's bytes must reach the disk before the rename that names it, and the
// folder's entry after it. The system calls of a whole download show that
// order.
TEST(DownloadKill, TheNewModelIsOnDiskBeforeItTakesTheName) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  const std::string new_model = model('n');
  SlowServer server(new_model);
  fennelstow_test::TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  const fs::path target = models / "ggml-tiny-q5_1.bin";
  const fs::path partial = models / "ggml-tiny-q5_1.bin.partial";
  write_file(target, model('o'));
  const fs::path trace = dir.path() / "trace.txt";
  fennelstow_test::ChildProcess child(
      // LeakSanitizer cannot run under ptrace; the trace is all this run is for.
      {strace.string(), "-f", "-qq", "-y", "-E", "LSAN_OPTIONS=detect_leaks=0", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
       trace.string(), kChild, models.string(), server.url()},
      {.stderr_to = fennelstow_test::Stderr::to_file(dir.path() / "stderr.log")});
  ASSERT_EQ(child.read_line(), "started");
  ASSERT_EQ(child.read_line(std::chrono::minutes(2)), "done") << read_file(dir.path() / "stderr.log");
  ASSERT_EQ(child.exit_code(), 0);
  EXPECT_EQ(read_file(target), new_model);

  // Line numbers of the first call of each kind (-y shows each descriptor's
  // path in angle brackets).
  std::vector<std::string> lines;
  std::istringstream in(read_file(trace));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto first = [&](const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (match(lines[i])) return i;
    }
    return lines.size();
  };
  auto is_sync = [](const std::string& line) {
    return line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
  };
  const std::size_t rename = first([&](const std::string& line) {
    return line.find("rename") != std::string::npos && line.find('"' + partial.string() + '"') != std::string::npos &&
           line.find('"' + target.string() + '"') != std::string::npos;
  });
  ASSERT_LT(rename, lines.size()) << read_file(trace);
  const std::size_t file_synced =
      first([&](const std::string& line) { return is_sync(line) && line.find(partial.string() + ">") != std::string::npos; });
  EXPECT_LT(file_synced, rename) << "the new model was not synced before the rename\n" << read_file(trace);
  const std::size_t folder_synced = first(
      [&](const std::string& line) { return is_sync(line) && line.find("<" + models.string() + ">") != std::string::npos; },
      rename + 1);
  EXPECT_LT(folder_synced, lines.size()) << "the folder was not synced after the rename\n" << read_file(trace);
}

}  // namespace
