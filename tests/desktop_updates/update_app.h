/*
 * Test fixture and package builders for driving the updater end to end without leaving the
 * machine. SetUp lays out an old install on disk, services() points the updater at the local
 * server, key and folder, and start() builds and runs the app with those services. publish() signs
 * a package and serves it beside a manifest describing it, so the app can find and fetch it. Tests
 * then read the outcome from the backend's recorded events, the install folder and the restart
 * counter.
 */
#pragma once
// The application on the headless shell with its updater pointed at a
// loopback HTTPS server (a test root, "updates.test" resolved to loopback),
// a key made in the test, and an install folder in a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/log_capture.h"
#include "desktop_updates/signing.h"
#include "support/scripted_server.h"
#include "support/test_authority.h"
#include "updates/updates.h"

namespace updates_test {

using app_lib::test_support::ScriptedServer;
using app_lib::test_support::TestAuthority;
using nlohmann::ordered_json;

// The server's certificate, the URLs and the resolve entry all use this one name; if they
// differed, the TLS host check or the look-up would fail.
inline constexpr char kHost[] = "updates.test";

// Without `size` the key is left out of the platform entry altogether, rather than written as null
// or 0.
inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                            std::optional<std::uint64_t> size = std::nullopt) {
  ordered_json entry = ordered_json::object();
  entry["url"] = url;
  entry["signature"] = signature;
  if (size) entry["size"] = *size;
  ordered_json doc = ordered_json::object();
  doc["version"] = version;
  doc["notes"] = "## New\n- Faster notes";
  doc["pub_date"] = "2026-12-01T10:00:00Z";
  doc["platforms"] = ordered_json::object();
  doc["platforms"]["linux-x86_64"] = entry;
  return doc.dump();
}

// Uses the same three paths as the old install in SetUp but with different text in the binary and
// readme, so file contents show which version is in place.
inline std::string new_install_package() {
  return tar({
      {"fennelstow", '0', "new binary 9.9.9", 0755},
      {".fennelstow-install", '0', ""},
      {"share/readme.txt", '0', "new readme"},
  });
}

class UpdateApp : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "root.pem", ca_.root_pem());
    install_root_ = dir_ / "install" / "app";
    write_file(install_root_ / "fennelstow", "old binary");
    write_file(install_root_ / ".fennelstow-install", "");
    write_file(install_root_ / "share" / "readme.txt", "old readme");
  }

  app_lib::Services services() {
    app_lib::Services s = app_lib::default_services();
    s.updater.endpoint = server_.url_for(kHost, "/latest.json");
    s.updater.pubkey = key_.public_key_base64();
    s.updater.pubkey_is_placeholder = false;
    s.updater.current_version = "0.1.2";
    s.updater.client.resolve = {{kHost, server_.port(), "127.0.0.1"}};
    s.updater.client.ca_file = (dir_ / "root.pem").string();
    s.updater.install_root = install_root_;
    s.updater.executable_name = "fennelstow";
    s.update_hooks.work = {};  // nothing unfinished unless a test says so
    s.update_hooks.watch_period = std::chrono::milliseconds(10);
    // The hook holds its own reference to the counter, so a call counts without touching the
    // fixture. It only adds one; no process is restarted.
    s.update_hooks.restart = [restarts = restarts_](app_lib::confidential::vault::RestartGuards) { ++*restarts; };
    return s;
  }

  // Lets a test change what services() returned before the app is built from it.
  void start(app_lib::Services s) {
    app_.build(std::move(s));
    app_.start();
  }
  void start() { start(services()); }

  // Serves `package` at /update.tar and a manifest for it.
  void publish(const std::string& version, const std::string& package, bool with_size = true) {
    server_.reply("/update.tar", 200, package, "application/x-tar");
    server_.reply("/latest.json", 200,
                  manifest(version, server_.url_for(kHost, "/update.tar"), key_.sign_base64(package),
                           with_size ? std::optional<std::uint64_t>(package.size()) : std::nullopt),
                  "application/json");
  }

  std::vector<std::string> event_names(std::string_view prefix = "update-") {
    std::vector<std::string> out;
    for (const auto& e : app_.backend().events()) {
      if (e.name.starts_with(prefix)) out.push_back(e.name);
    }
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app_.backend().events()) {
      if (e.name == name) out.push_back(e.payload_json);
    }
    return out;
  }

  app_lib::updates::Updates& updates() { return *app_lib::updates::updates_of(app_.handle()); }

  // Order matters: `server_` takes its certificate from `ca_`, so `ca_` must be declared first.
  // `app_` comes last and is destroyed first, while the server and folder it uses still exist.
  fennelstow_test::TempDir dir_{"desktop-updates"};
  TestAuthority ca_;
  ScriptedServer server_{ca_.leaf_for(kHost)};
  TestKey key_;
  fs::path install_root_;
  std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
  app_test::HeadlessApp app_;
};

}  // namespace updates_test
