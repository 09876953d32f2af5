#pragma once
// AppState: the shell's managed state that stands for the open notebook.
// Its one field is the notebook's DatabaseManager; every storage command
// looks it up and fails while the notebook is locked. Registered once by
// the unlock and never removed while the process runs (a lock restarts the
// process).
#include <memory>
#include <mutex>

#include "database/manager.h"

namespace app_lib::database {

struct AppState {
  DatabaseManager db_manager;
};

// Where AppState is registered: the shell's managed-state facility
// (AppHandle::manage / try_state) in the application, LocalAppStateSlot in
// tests and tools.
class AppStateSlot {
 public:
  virtual ~AppStateSlot() = default;
  // Null while the notebook is locked.
  virtual std::shared_ptr<AppState> try_get() const = 0;
  // Registering when a state is already registered changes nothing and
  // answers false.
  virtual bool manage(std::shared_ptr<AppState> state) = 0;
};

class LocalAppStateSlot final : public AppStateSlot {
 public:
  std::shared_ptr<AppState> try_get() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  bool manage(std::shared_ptr<AppState> state) override {
    std::lock_guard lock(mutex_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
};

}  // namespace app_lib::database
