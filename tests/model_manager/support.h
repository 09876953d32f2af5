#pragma once
// Shared helpers of the model manager tests: a private folder, a loopback
// server with the transfer behaviours a download meets, a catalogue that
// points at it, and file helpers (sparse files for the large sizes).
#include <stdlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "summary/summary_engine/model_manager.h"
#include "support/notes_model_file.h"
#include "support/temp_dir.h"

namespace model_manager_test {

namespace fs = std::filesystem;
namespace mm = app_lib::summary::summary_engine::model_manager;

using TempDir = fennelstow_test::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The smallest file the scan's layout check passes (what follows it is
// never read).
inline const std::string kGgufHead = fennelstow_test::smallest_notes_model();

// A file of `bytes` bytes that starts with `head` and is sparse after it.
inline void sparse_file(const fs::path& path, std::uint64_t bytes, std::string_view head = kGgufHead) {
  write_file(path, head.substr(0, std::min<std::uint64_t>(head.size(), bytes)));
  fs::resize_file(path, bytes);
}

constexpr std::uint64_t kMiB = 1u << 20;

// 10 MiB that pass the file check; every byte position is told apart.
inline const std::string& model_body() {
  static const std::string body = [] {
    std::string b(10 * kMiB, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    b.replace(0, kGgufHead.size(), kGgufHead);
    return b;
  }();
  return body;
}

// One file at /model.gguf, served the way `mode` says.
class Server {
 public:
  enum class Mode {
    honour,        // Range honoured (206), 416 past the end
    ignore_range,  // always the whole body, with the status of answer_with() (200 unless set)
    close_after,   // announces the whole length, closes after `cut` bytes
    stall_after,   // chunked; sends `cut` bytes, then nothing until released
    gated,         // announces the whole length; sends `cut` bytes, waits for release, sends the rest
  };

  Server() {
    server_.Get("/model.gguf", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~Server() {
    released_ = true;
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.gguf"; }

  void set(Mode mode, std::string body = model_body(), std::size_t cut = 0) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    body_ = std::move(body);
    cut_ = cut;
  }
  void answer_with(int status) { status_ = status; }
  void release() { released_ = true; }
  int requests() const { return requests_.load(); }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    Mode mode;
    std::size_t cut;
    std::shared_ptr<const std::string> body;
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : std::string());
      mode = mode_;
      cut = cut_;
      body = std::make_shared<const std::string>(body_);
    }
    switch (mode) {
      case Mode::honour:
        // The library answers Range itself: 206 with Content-Range, or 416.
        res.set_content(*body, "application/octet-stream");
        return;
      case Mode::ignore_range:
        res.status = status_;
        res.set_content(*body, "application/octet-stream");
        return;
      case Mode::close_after:
        res.status = 200;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;
                                   sink.write(body->data() + offset, std::min(length, cut - offset));
                                   return true;
                                 });
        return;
      case Mode::stall_after:
        res.status = 200;
        res.set_chunked_content_provider(
            "application/octet-stream", [this, body, cut](std::size_t offset, httplib::DataSink& sink) {
              if (offset < cut) {
                sink.write(body->data() + offset, std::min<std::size_t>(64 * 1024, cut - offset));
                return true;
              }
              while (!released_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              return false;
            });
        return;
      case Mode::gated:
        res.status = 200;
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              if (offset >= cut) {
                while (!released_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (stopping_) return false;
              }
              const std::size_t end = offset < cut ? cut : body->size();
              sink.write(body->data() + offset, std::min(length, end - offset));
              return true;
            });
        return;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::honour;
  std::string body_ = model_body();
  std::size_t cut_ = 0;
  std::vector<std::string> ranges_;
  std::atomic<int> requests_{0};
  std::atomic<int> status_{200};
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
};

// A catalogue model served by `url`, `size_mb` MB large by its entry.
inline mm::CatalogueModel test_model(std::string name, std::string file, std::string url, std::uint64_t size_mb = 10) {
  mm::CatalogueModel model;
  model.def.name = std::move(name);
  model.def.display_name = "Test " + model.def.name;
  model.def.gguf_file = std::move(file);
  model.def.download_url = std::move(url);
  model.def.description = "a test model";
  model.def.size_mb = size_mb;
  model.def.context_size = 32768;
  return model;
}

inline mm::Limits test_limits() {
  mm::Limits limits;
  limits.connect = std::chrono::seconds(10);
  limits.whole_transfer = std::chrono::seconds(120);
  limits.stall = std::chrono::seconds(20);  // a loaded machine may pause
  limits.after_cancel = std::chrono::milliseconds(1);
  limits.after_last_report = std::chrono::milliseconds(1);
  limits.direct = true;
  return limits;
}

}  // namespace model_manager_test
