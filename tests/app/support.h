#pragma once
// Shared helpers of the application tests: temporary folders, waiting for a
// condition (a guard against hangs, not a timing check), the application
// on the headless back end, and child processes with captured output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "database/manager.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace app_test {

namespace fs = std::filesystem;

using TempDir = fennelstow_test::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// Polls until `done` holds; false only if it never does within a minute.
using fennelstow_test::eventually;

// The application built by build_application on the headless back end,
// with its loop on a thread of its own.
class HeadlessApp {
 public:
  HeadlessApp()
      : backend_(std::make_shared<app_lib::shell::HeadlessBackend>()),
        runtime_(app_lib::runtime::Runtime::multi_thread()) {}

  ~HeadlessApp() {
    if (loop_.joinable()) {
      backend_->quit_loop();
      loop_.join();
    }
    runtime_.shutdown();
    app_.reset();
  }

  void build(app_lib::Services services) {
    build(std::move(services), app_lib::shell::fixed_paths(dir_ / "data", dir_ / "config"));
  }
  void build(app_lib::Services services, app_lib::shell::Paths paths) {
    app_.emplace(app_lib::shell::default_config(), std::move(paths), backend_, runtime_.handle());
    app_lib::build_application(*app_, std::move(services));
  }

  void start() {
    outcome_future_ = outcome_.get_future();
    loop_ = std::thread([this] { outcome_.set_value(app_->run()); });
  }

  // Runs on the loop after everything posted before it.
  void sync() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    backend_->post([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // The loop's outcome once it ends by itself.
  app_lib::shell::RunOutcome finish() {
    EXPECT_EQ(outcome_future_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    loop_.join();
    return outcome_future_.get();
  }

  bool loop_ended() { return outcome_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  app_lib::shell::CommandResult call(std::string command, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto future = app_->invoke(std::move(command), std::move(args));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  app_lib::shell::Application& app() { return *app_; }
  app_lib::shell::AppHandle& handle() { return app_->handle(); }
  app_lib::shell::HeadlessBackend& backend() { return *backend_; }
  app_lib::runtime::Runtime& runtime() { return runtime_; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir_ / "data"; }

 private:
  TempDir dir_;
  std::shared_ptr<app_lib::shell::HeadlessBackend> backend_;
  app_lib::runtime::Runtime runtime_;
  std::optional<app_lib::shell::Application> app_;
  std::promise<app_lib::shell::RunOutcome> outcome_;
  std::future<app_lib::shell::RunOutcome> outcome_future_;
  std::thread loop_;
};

// One harness executable (by default the test's HARNESS_PATH) over
// `dir`/data, its log in `dir`/stderr.log, with answer lines as the harness
// writes them, ids included.
class HarnessLines : public fennelstow_test::HarnessClient {
 public:
  HarnessLines(const std::string& harness, const fs::path& dir)
      : HarnessClient(harness, dir / "data", dir / "stderr.log") {}
#ifdef HARNESS_PATH
  explicit HarnessLines(const fs::path& dir) : HarnessLines(HARNESS_PATH, dir) {}
#endif

  // Sends one request and returns its answer line (answers to task commands
  // may come in any order).
  std::string request(int id, const std::string& body) { return HarnessClient::request(id, body).text; }

  // Writes `line` as it is and returns the next answer line, whatever its id.
  std::string raw(const std::string& line) {
    send_line(line);
    return next().text;
  }

  // Ends the input; the lines not read yet and the exit status.
  std::vector<std::string> finish(int& status) {
    status = HarnessClient::finish();
    return rest();
  }
  int finish() { return HarnessClient::finish(); }

  using HarnessClient::log;
  // The messages logged under `target`, in order.
  std::vector<std::string> log(std::string_view target) const { return log_messages(target); }
};

// The same with answers as text without their id, so expectations read as
// results.
class HarnessSession : public HarnessLines {
 public:
  using HarnessLines::HarnessLines;

  std::string request(const std::string& cmd, const std::string& args = "{}") {
    return request_body(R"("cmd":")" + cmd + R"(","args":)" + args);
  }

  // `body` is the request's members after the id, e.g. "\"shell\":\"dialogs\"".
  std::string request_body(const std::string& body) { return HarnessClient::request(body).without_id(); }
};

// Answer lines as HarnessSession returns them.
inline std::string answer_ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }
inline std::string answer_failed(std::string_view text) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["ok"] = false;
  line["error"] = text;
  return app_lib::common::dump_compact(line);
}

// Answer lines as the harness writes them, with the request's id.
namespace answers {
inline std::string ok(int id, std::string_view result) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" + std::string(result) + "}";
}
inline std::string error(int id, std::string_view text) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["id"] = id;
  line["ok"] = false;
  line["error"] = text;
  return app_lib::common::dump_compact(line);
}
// The answer to a line that is no request: it has no id to answer with.
inline std::string error_without_id(std::string_view text) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["id"] = nullptr;
  line["ok"] = false;
  line["error"] = text;
  return app_lib::common::dump_compact(line);
}
}  // namespace answers

// A notebook under `data_dir` as an earlier run of the application left it:
// encrypted with `passphrase`, with `sql` applied.
inline void seed_notebook(const fs::path& data_dir, std::string_view passphrase, const std::string& sql) {
  fs::create_directories(data_dir);
  auto notebook = app_lib::database::DatabaseManager::open_encrypted(
      data_dir / app_lib::database::kNotebookFileName, std::as_bytes(std::span(passphrase.data(), passphrase.size())));
  ASSERT_TRUE(notebook.has_value()) << notebook.error().text;
  auto done = notebook->pool()->with_connection([&sql](app_lib::database::Connection& db) { return db.execute(sql); });
  ASSERT_TRUE(done.has_value()) << done.error();
  notebook->cleanup();
}

}  // namespace app_test
