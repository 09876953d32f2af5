#pragma once
// Inside of the shell: what an AppHandle refers to. Not for use outside
// src/shell/.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "shell/app.h"
#include "shell/application.h"
#include "shell/backend.h"
#include "shell/commands.h"
#include "shell/paths.h"
#include "shell/store.h"

namespace app_lib::shell::detail {

inline constexpr std::string_view kTarget = "app_lib::shell";

class AppCore final : public BackendEvents, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppConfig config, Paths paths, std::shared_ptr<Backend> backend, runtime::RuntimeHandle runtime);

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Any thread: queues an exit request onto the loop.
  void request_exit(std::optional<int> code);

  // BackendEvents (main thread, except command()).
  void loop_ready() override;
  void menu_selected(std::string_view item_id) override;
  bool close_requested(std::string_view label) override;
  void reopen() override;
  void exit_requested(std::optional<int> code) override;
  void command(Invocation call) override;

  // Main thread, after the loop: the exit run event.
  void run_exit_event();

  const AppConfig config;
  const Paths paths;
  const std::shared_ptr<Backend> backend;
  const runtime::RuntimeHandle runtime;

  std::shared_mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  StoreRegistry stores;
  CommandRegistry commands;

  // Set while building, read on the main thread.
  SetupHandler setup_handler;
  MenuHandler menu_handler;
  WindowHandler window_handler;
  RunHandler run_handler;

  // Main thread only.
  bool ending = false;
  bool setup_failed = false;
  int exit_code = 0;

 private:
  void dispatch_run_event(RunEvent& event);
};

}  // namespace app_lib::shell::detail
