// The lock bound to a running application on the headless back end: it
// closes the notebook, saves the window frame, raises the restarting flag
// and ends the application's loop with a restart, holding the three locks
// for the rest of the process and never answering. One test per process:
// the locks it takes stay taken.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "audio/engine_lock.h"
#include "common/json.h"
#include "confidential/lock_restart_window.h"
#include "confidential/vault.h"
#include "database/unlock.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "summary/commands.h"
#include "support.h"

namespace app_lib::confidential::vault {
namespace {

namespace fs = std::filesystem;

// What became of the lock command's task: it either answered or was ended
// by the runtime on the way out.
boost::asio::awaitable<void> run_lock(shell::AppHandle app, std::shared_ptr<std::promise<std::string>> outcome) {
  try {
    auto answer = co_await confidential_lock_vault(app);
    outcome->set_value(answer ? "answered" : "refused: " + answer.error());
  } catch (...) {
    outcome->set_value("ended by the runtime");
  }
}

TEST(LockRestartTest, TheLockRestartsTheApplicationAndNeverAnswers) {
  vault_test::TempDir dir;
  auto backend = std::make_shared<shell::HeadlessBackend>();
  shell::HeadlessWindowState window;
  window.visible = true;
  window.position = {120, 80};
  backend->set_window(window);
  auto runtime = runtime::Runtime::multi_thread();
  shell::Application app(shell::default_config(), shell::fixed_paths(dir.path(), dir / "config"), backend,
                         runtime.handle());

  auto state = vault_test::open_notebook(dir / "confidential-vault.sqlite");
  app.handle().manage(state);

  std::promise<shell::RunOutcome> loop_outcome;
  auto loop_ended = loop_outcome.get_future();
  std::thread loop([&] { loop_outcome.set_value(app.run()); });

  auto lock_outcome = std::make_shared<std::promise<std::string>>();
  auto lock_ended = lock_outcome->get_future();
  runtime.spawn(run_lock(app.handle(), lock_outcome));

  ASSERT_EQ(loop_ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  loop.join();
  const shell::RunOutcome outcome = loop_ended.get();
  EXPECT_TRUE(outcome.restart);
  EXPECT_EQ(outcome.exit_code, shell::kRestartExitCode);

  EXPECT_TRUE(state->db_manager.pool()->is_closed());
  EXPECT_TRUE(RESTARTING.load(std::memory_order_acquire));
  auto frame = parse_window_frame(vault_test::read_file(dir / "lock-restart-window.json"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bounds, (std::array<double, 4>{120, 80, 960, 640}));
  EXPECT_TRUE(frame->visible);
  EXPECT_TRUE(database::VAULT_OPERATION.is_locked());
  EXPECT_TRUE(summary::commands::SUMMARY_START_LOCK.is_locked());
  EXPECT_TRUE(audio::engine_lock::ENGINE_LIFECYCLE_LOCK().is_locked());
  EXPECT_EQ(lock_ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  runtime.shutdown();
  ASSERT_EQ(lock_ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(lock_ended.get(), "ended by the runtime");
  // Held until the process ends, whatever became of the task.
  EXPECT_TRUE(database::VAULT_OPERATION.is_locked());
}

}  // namespace
}  // namespace app_lib::confidential::vault
