// fennelstow-harness --data-dir DIR [--config-dir DIR] [--test-config FILE] [--tray-host]
//
// --tray-host runs the headless desktop with a status-item host, so that
// the application's tray icon is created (without it, creating one fails
// as on a desktop without tray support).
//
// --test-config FILE points outside hosts and trust anchors at test servers
// (see harness/test_config.h); only this option reads it, never the
// environment.
//
// Builds the application on the headless shell and serves it over JSON
// lines: a request per stdin line, one answer line per request, and a line
// per emitted event, all on stdout:
//   {"id":1,"cmd":"name","args":{...}}     -> {"id":1,"ok":true,"result":...} | {"id":1,"ok":false,"error":"..."}
//   {"id":2,"cmd":"name","bytes":"<base64>"}  a byte payload instead of args
//   {"id":3,"asset":"/index.html"}         -> result {"mime","csp","body"} (body in base64, csp null
//                                             for anything but a page)
//   {"id":4,"shell":"menu","args":{"id":"app-quit"}}   platform events and recordings, see handle_shell
//   events                                 -> {"event":"name","payload":...}
//   scripts run in the page                -> {"page_script":"...","window":"main"}
// At the end of input it waits for every pending answer, ends the loop (the
// exit run event runs) and prints {"exit":status} last; an exit the
// application asks for itself prints that line too. It opens no socket.
#include <atomic>
#include <csignal>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <format>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>

#include "common/codecs.h"
#include "common/capped_text.h"
#include "common/json.h"
#include "common/library_memory.h"
#include "common/log.h"
#include "common/log_setup.h"
#include "common/memory.h"
#include "confidential/speech_worker.h"
#include "harness/assets_hook.h"
#include "harness/test_config.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "utils.h"

namespace {

using nlohmann::ordered_json;
namespace shell = app_lib::shell;
namespace common = app_lib::common;
namespace harness = app_lib::harness;

constexpr std::string_view kTarget = "app_lib::harness";

class Output {
 public:
  void line(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait_zero() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

ordered_json answer_ok(const ordered_json& id, ordered_json result) {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}

ordered_json answer_error(const ordered_json& id, std::string_view error) {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["ok"] = false;
  out["error"] = error;
  return out;
}

ordered_json dialog_json(const shell::RecordedDialog& d) {
  ordered_json out = ordered_json::object();
  out["title"] = d.dialog.title;
  out["message"] = d.dialog.message;
  out["kind"] = d.dialog.kind == shell::DialogKind::info      ? "info"
                : d.dialog.kind == shell::DialogKind::warning ? "warning"
                                                              : "error";
  out["ok_label"] = d.dialog.ok_label;
  out["cancel_label"] = d.dialog.cancel_label ? ordered_json(*d.dialog.cancel_label) : ordered_json();
  out["parent"] = d.dialog.parent ? ordered_json(*d.dialog.parent) : ordered_json();
  out["answer"] = d.answer ? ordered_json(*d.answer) : ordered_json();
  return out;
}

ordered_json menu_item_json(const shell::MenuItem& item) {
  ordered_json out = ordered_json::object();
  switch (item.kind) {
    case shell::MenuItem::Kind::item:
      out["id"] = item.id;
      out["label"] = item.label;
      out["enabled"] = item.enabled;
      out["accelerator"] = item.accelerator;
      break;
    case shell::MenuItem::Kind::separator:
      out["separator"] = true;
      break;
    case shell::MenuItem::Kind::predefined:
      out["predefined"] = shell::predefined_label(item.predefined);
      if (!item.label.empty()) out["label"] = item.label;
      break;
    case shell::MenuItem::Kind::submenu: {
      out["label"] = item.label;
      out["enabled"] = item.enabled;
      ordered_json children = ordered_json::array();
      for (const auto& child : item.children) children.push_back(menu_item_json(child));
      out["items"] = std::move(children);
      break;
    }
  }
  return out;
}

ordered_json tray_json(const std::optional<shell::HeadlessTray>& tray) {
  if (!tray) return nullptr;
  ordered_json out = ordered_json::object();
  out["id"] = tray->id;
  out["tooltip"] = tray->tooltip;
  out["title"] = tray->title;
  out["live"] = tray->live;
  ordered_json items = ordered_json::array();
  for (const auto& item : tray->menu) items.push_back(menu_item_json(item));
  out["menu"] = std::move(items);
  out["menus_set"] = tray->menus_set;
  return out;
}

ordered_json window_json(const shell::HeadlessWindowState& w) {
  ordered_json out = ordered_json::object();
  out["exists"] = w.exists;
  out["visible"] = w.visible;
  out["focused"] = w.focused;
  out["minimized"] = w.minimized;
  out["maximized"] = w.maximized;
  out["title"] = w.title;
  out["x"] = w.position.x;
  out["y"] = w.position.y;
  out["width"] = w.outer_size.width;
  out["height"] = w.outer_size.height;
  return out;
}

class Harness {
 public:
  Harness(shell::Application& app, shell::HeadlessBackend& backend, Output& out)
      : app_(app), backend_(backend), out_(out) {}

  // Reads requests until end of input, then ends the loop once every
  // answer is out.
  void serve_stdin() {
    // Requests wait for the set-up, as a page would: it is loaded only once
    // the set-up has shown the window. When the set-up fails the loop never
    // runs this and the process ends without reading on.
    std::promise<void> set_up;
    auto ready = set_up.get_future();
    backend_.post([&set_up] { set_up.set_value(); });
    ready.wait();
    // The line is read whole, NUL bytes included; the reader refuses any
    // after the request.
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      handle(line);
      if (line.capacity() >= common::memory::kLargeBufferBytes) {
        // getline would keep the largest line's buffer for the whole run.
        std::string().swap(line);
        common::memory::release_free_memory();
      }
    }
    pending_.wait_zero();
    backend_.post([this] { backend_.quit_loop(); });
    finished_ = true;
  }

  bool finished() const { return finished_.load(); }

 private:
  void handle(std::string_view line) {
    auto request = common::parse_strict(line);
    if (!request || !request->is_object()) {
      out_.line(common::dump_compact(
          answer_error(nullptr, "invalid request: " + (request ? std::string("not a JSON object") : request.error()))));
      return;
    }
    const ordered_json id = request->contains("id") ? (*request)["id"] : ordered_json();
    if (auto it = request->find("cmd"); it != request->end()) return command(id, *request, *it);
    if (auto it = request->find("asset"); it != request->end()) return asset(id, *it);
    if (auto it = request->find("shell"); it != request->end()) {
      auto args = request->find("args");
      return handle_shell(id, *it, args == request->end() ? ordered_json::object() : *args);
    }
    reply(id, std::unexpected(std::string("invalid request: expected \"cmd\", \"asset\" or \"shell\"")));
  }

  void reply(const ordered_json& id, const shell::CommandResult& result) {
    out_.line(common::dump_compact(result ? answer_ok(id, *result) : answer_error(id, result.error())));
  }

  void command(const ordered_json& id, const ordered_json& request, const ordered_json& name) {
    if (!name.is_string()) return reply(id, std::unexpected(std::string("invalid request: \"cmd\" is not a string")));
    shell::Invocation call;
    call.command = name.get<std::string>();
    if (auto bytes = request.find("bytes"); bytes != request.end()) {
      auto decoded = bytes->is_string() ? common::base64_decode(bytes->get<std::string>())
                                        : std::unexpected(std::string("not a string"));
      if (!decoded) return reply(id, std::unexpected(std::string("invalid request: \"bytes\" is not base64")));
      call.payload = shell::RawBytes{std::move(*decoded)};
    } else if (auto args = request.find("args"); args != request.end()) {
      call.payload = *args;
    }
    pending_.add();
    call.reply = shell::Reply(call.command, [this, id](shell::CommandResult result) {
      reply(id, result);
      pending_.done();
    });
    app_.commands().dispatch_or_reject(app_.handle(), std::move(call));
  }

  void asset(const ordered_json& id, const ordered_json& path) {
    if (!path.is_string()) return reply(id, std::unexpected(std::string("invalid request: \"asset\" is not a string")));
    auto found = harness::fetch_asset(path.get<std::string>());
    if (!found) return reply(id, std::unexpected(found.error()));
    ordered_json result = ordered_json::object();
    result["mime"] = found->mime;
    result["csp"] = found->csp ? ordered_json(*found->csp) : ordered_json();
    result["body"] = common::base64_encode(found->bytes);
    reply(id, result);
  }

  // Answers on the loop once everything posted before has run.
  void reply_from_loop(const ordered_json& id, std::function<ordered_json()> result) {
    pending_.add();
    backend_.post([this, id, result = std::move(result)] {
      reply(id, result());
      pending_.done();
    });
  }

  // Platform events and the headless back end's recordings:
  //   menu {id}, close_window {label} -> {"prevented":b}, exit_requested {code?},
  //   reopen, emit {event, payload} (as the back end would), window, dialogs,
  //   script_dialogs {answers:[true|false|null...]}, answer_dialogs {ok},
  //   menus, scripts, tray (the icon, or null), tray_click {id} -> {"clicked":b}
  //   (false when the item is not offered in the tray menu shown now).
  void handle_shell(const ordered_json& id, const ordered_json& what, const ordered_json& args) {
    const std::string op = what.is_string() ? what.get<std::string>() : std::string();
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (op == "menu") {
      auto item = text_arg("id");
      if (!item) return reply(id, std::unexpected(std::string("menu needs a text \"id\"")));
      backend_.simulate_menu(*item);
      return reply_from_loop(id, [] { return ordered_json(); });
    }
    if (op == "close_window") {
      pending_.add();
      backend_.simulate_close_request(text_arg("label").value_or("main"), [this, id](bool prevented) {
        ordered_json result = ordered_json::object();
        result["prevented"] = prevented;
        reply(id, result);
        pending_.done();
      });
      return;
    }
    if (op == "exit_requested") {
      std::optional<int> code;
      if (auto it = args.find("code"); it != args.end() && !it->is_null()) {
        auto value = common::get_i32(*it);
        if (!value) return reply(id, std::unexpected("invalid code: " + value.error()));
        code = *value;
      }
      // Answered first: an exit that goes through ends the loop.
      reply(id, ordered_json());
      backend_.simulate_exit_request(code);
      return;
    }
    if (op == "reopen") {
      backend_.simulate_reopen();
      return reply_from_loop(id, [] { return ordered_json(); });
    }
    if (op == "emit") {
      auto event = text_arg("event");
      if (!event) return reply(id, std::unexpected(std::string("emit needs a text \"event\"")));
      auto payload = args.find("payload");
      if (!app_.handle().emit(*event, payload == args.end() ? ordered_json() : *payload)) {
        return reply(id, std::unexpected(std::format("invalid event name `{}`", common::Capped{*event})));
      }
      return reply(id, ordered_json());
    }
    if (op == "window") return reply(id, window_json(backend_.window()));
    if (op == "dialogs") {
      ordered_json list = ordered_json::array();
      for (const auto& d : backend_.dialogs()) list.push_back(dialog_json(d));
      return reply(id, list);
    }
    if (op == "script_dialogs") {
      std::vector<std::optional<bool>> answers;
      auto it = args.find("answers");
      if (it == args.end() || !it->is_array()) return reply(id, std::unexpected(std::string("needs \"answers\"")));
      for (const auto& a : *it) answers.push_back(a.is_boolean() ? std::optional<bool>(a.get<bool>()) : std::nullopt);
      backend_.script_dialog_answers(std::move(answers));
      return reply(id, ordered_json());
    }
    if (op == "answer_dialogs") {
      auto it = args.find("ok");
      backend_.answer_held_dialogs(it != args.end() && it->is_boolean() && it->get<bool>());
      return reply(id, ordered_json());
    }
    if (op == "menus") {
      ordered_json list = ordered_json::array();
      for (const auto& menu : backend_.menus()) {
        ordered_json items = ordered_json::array();
        for (const auto& item : menu.items) items.push_back(menu_item_json(item));
        list.push_back(std::move(items));
      }
      return reply(id, list);
    }
    if (op == "scripts") return reply(id, ordered_json(backend_.scripts()));
    if (op == "tray") return reply(id, tray_json(backend_.tray()));
    if (op == "tray_click") {
      auto item = text_arg("id");
      if (!item) return reply(id, std::unexpected(std::string("tray_click needs a text \"id\"")));
      const bool clicked = backend_.simulate_tray_click(*item);
      return reply_from_loop(id, [clicked] { return ordered_json{{"clicked", clicked}}; });
    }
    reply(id, std::unexpected(std::format("unknown shell request `{}`", common::Capped{op})));
  }

  shell::Application& app_;
  shell::HeadlessBackend& backend_;
  Output& out_;
  Pending pending_;
  std::atomic<bool> finished_{false};
};

int usage() {
  std::fputs("usage: fennelstow-harness --data-dir DIR [--config-dir DIR] [--test-config FILE] [--tray-host]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  common::memory::bound_allocator_arenas();
  // Before anything can touch libcurl or OpenSSL, so their heaps are wiped too.
  if (auto routed = app_lib::common::library_memory::route(); !routed) {
    std::fprintf(stderr, "Cannot wipe library memory: %s\n", routed.error().c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  // A session started through the harness starts this executable as its
  // protected speech worker, as the application starts itself.
  std::vector<std::string> command_line(argv, argv + argc);
  if (app_lib::selects_worker_mode(command_line)) {
    return app_lib::confidential::speech_worker::worker_main(
        std::vector<std::string>(command_line.begin() + 2, command_line.end()));
  }

  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> test_config_file;
  bool tray_host = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tray-host") {
      tray_host = true;
    } else if ((arg == "--data-dir" || arg == "--config-dir" || arg == "--test-config") && i + 1 < argc) {
      (arg == "--data-dir" ? data_dir : arg == "--config-dir" ? config_dir : test_config_file) =
          std::filesystem::absolute(argv[++i]);
    } else {
      return usage();
    }
  }
  if (!data_dir) return usage();
  if (!config_dir) config_dir = *data_dir / "config";
  std::optional<harness::TestConfig> test_config;
  if (test_config_file) {
    auto read = harness::read_test_config(*test_config_file);
    if (!read) {
      std::fprintf(stderr, "fennelstow-harness: %s\n", read.error().c_str());
      return 2;
    }
    test_config = std::move(*read);
  }

  common::log::init();
  app_lib::Services services = app_lib::default_services();
  if (test_config) {
    services = harness::apply_test_config(*test_config, std::move(services));
    harness::configure_engines(*test_config);
  }

  auto config = shell::default_config();
  auto backend = std::make_shared<shell::HeadlessBackend>(config.main_window);
  backend->set_tray_host(tray_host);
  auto runtime = app_lib::runtime::Runtime::multi_thread();
  Output out;
  backend->set_event_observer([&out](const shell::RecordedEvent& event) {
    out.line("{\"event\":" + common::dump_compact(ordered_json(event.name)) + ",\"payload\":" + event.payload_json +
             "}");
  });

  backend->set_script_observer([&out](const std::string& label, const std::string& script) {
    ordered_json line = ordered_json::object();
    line["page_script"] = script;
    line["window"] = label;
    out.line(common::dump_compact(line));
  });

  std::optional<shell::RunOutcome> outcome;
  {
    shell::Application app(config, shell::fixed_paths(*data_dir, *config_dir), backend, runtime.handle());
    app_lib::build_application(app, std::move(services));

    Harness harness(app, *backend, out);
    std::thread reader([&harness] { harness.serve_stdin(); });
    outcome = app.run();
    common::log::info(kTarget, "Harness loop ended with status {}", outcome->exit_code);
    runtime.shutdown();
    out.line(common::dump_compact(ordered_json{{"exit", outcome->exit_code}}));
    if (harness.finished()) {
      reader.join();
    } else {
      // The application ended before its input did; nothing more is read.
      std::fflush(stdout);
      std::_Exit(outcome->setup_failed ? 1 : 0);
    }
  }
  return outcome->setup_failed ? 1 : 0;
}
