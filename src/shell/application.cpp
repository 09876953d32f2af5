/*
 * Runs the application around a back end's loop and turns outside events into work for that loop.
 * Application stores handlers and options while it is being built, and run() then acts on them in
 * a fixed order: single instance, signal watch, loop, exit event. The AppCore is shared by the
 * application, its handle and the signal thread. Later starts and termination signals arrive
 * outside the loop, so they are passed on through the back end's post() and
 * AppCore::request_exit().
 */
#include "shell/application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "common/private_files.h"
#include "shell/app_core.h"
#include "shell/operations.h"
#include "shell/single_instance.h"

namespace app_lib::shell {

namespace {

using detail::kTarget;

// SIGTERM and SIGINT reach the loop through a pipe: the handler only writes
// one byte, a watcher thread turns it into an exit request.
std::atomic<int> g_signal_pipe_write{-1};

// Keeps to calls allowed in a signal handler. errno is restored because the interrupted code may
// be about to read it. A failed write to a full pipe loses nothing, since the bytes already
// waiting cause the same exit request.
extern "C" void on_termination_signal(int) {
  const int saved = errno;
  const int fd = g_signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Holds the signal handlers for its lifetime. The global descriptor doubles as a claim, so a
// second watch made meanwhile logs an error and stays inactive.
class SignalWatch {
 public:
  explicit SignalWatch(std::shared_ptr<detail::AppCore> core) {
    int fds[2];
    // Non-blocking at both ends: the handler can never stall on a full pipe, and the draining read
    // in watch() ends once the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      common::log::error(kTarget, "Cannot watch termination signals: {}", std::strerror(errno));
      return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    int expected = -1;
    // Publishes the descriptor before the handlers are installed, so the first signal already
    // finds it.
    if (stop_fd_ < 0 || !g_signal_pipe_write.compare_exchange_strong(expected, write_fd_)) {
      common::log::error(kTarget, "Cannot watch termination signals: another watch is active");
      close_all();
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGINT, &action, &old_int_);
    // Tells the destructor that there are handlers to restore and a thread to join; after an early
    // return there are neither.
    installed_ = true;
    thread_ = std::thread([this, core = std::move(core)] { watch(core); });
  }

  // The order matters: the old handlers come back first, then the thread is woken and joined, and
  // only then are the descriptors it polls closed.
  ~SignalWatch() {
    if (installed_) {
      ::sigaction(SIGTERM, &old_term_, nullptr);
      ::sigaction(SIGINT, &old_int_, nullptr);
      g_signal_pipe_write.store(-1);
      // An eventfd takes writes of 8 bytes, hence the 64-bit value.
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    close_all();
  }

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch(const std::shared_ptr<detail::AppCore>& core) {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        // poll() is not resumed after a signal handler even with SA_RESTART, so an interrupted
        // wait is simply repeated.
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested first: if a signal and the stop arrive together, no exit request is made.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buffer[64];
        // Empties the pipe, or poll() would report the same bytes again. Signals that pile up
        // before this point become one request.
        while (::read(read_fd_, buffer, sizeof buffer) > 0) {
        }
        common::log::info(kTarget, "Termination signal received; asking the application to exit");
        core->request_exit(std::nullopt);
      }
    }
  }

  // Resets each descriptor to -1, so the destructor may call this again after a failed constructor
  // already did.
  void close_all() {
    for (int* fd : {&read_fd_, &write_fd_, &stop_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  int stop_fd_ = -1;
  bool installed_ = false;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::thread thread_;
};

// Uses the overload that reports errors without throwing; a directory that cannot be read is
// handed over as an empty string.
std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Application::Application(AppConfig config, Paths paths, std::shared_ptr<Backend> backend,
                         runtime::RuntimeHandle runtime)
    : core_(std::make_shared<detail::AppCore>(std::move(config), std::move(paths), std::move(backend),
                                              std::move(runtime))),
      handle_(core_) {
  add_shell_operations(core_->commands);
}

Application::~Application() = default;

AppHandle& Application::handle() noexcept { return handle_; }
CommandRegistry& Application::commands() noexcept { return core_->commands; }

void Application::on_setup(SetupHandler handler) { core_->setup_handler = std::move(handler); }
void Application::on_menu_event(MenuHandler handler) { core_->menu_handler = std::move(handler); }
void Application::on_window_event(WindowHandler handler) { core_->window_handler = std::move(handler); }
void Application::on_run_event(RunHandler handler) { core_->run_handler = std::move(handler); }

void Application::enable_single_instance(SecondInstanceHandler handler, std::vector<std::string> argv) {
  single_instance_handler_ = std::move(handler);
  single_instance_argv_ = std::move(argv);
  single_instance_enabled_ = true;
}

void Application::handle_termination_signals() { signals_enabled_ = true; }

RunOutcome Application::run() {
  std::unique_ptr<SingleInstance> instance;
  if (single_instance_enabled_) {
    const auto& dir = core_->paths.runtime_dir;
    // Failures of the single-instance step are logged and the start goes on without it; only a
    // completed handover ends run() here.
    if (!dir) {
      common::log::warn(kTarget, "Single instance unavailable: {}", dir.error());
    } else {
      (void)common::private_files::create_directories(*dir);
      SecondStart start{single_instance_argv_, current_directory()};
      // The listener's callback holds the core weakly and so does not prolong its life. The posted
      // task holds it strongly until the handler has run.
      std::weak_ptr<detail::AppCore> weak = core_;
      auto handler = single_instance_handler_;
      auto acquired = SingleInstance::acquire(
          SingleInstance::socket_path(*dir, core_->config.identifier), start,
          [weak, handler](SecondStart second) {
            auto core = weak.lock();
            if (!core || !handler) return;
            core->backend->post([core, handler, second = std::move(second)] {
              auto app = core->handle();
              try {
                handler(app, second.args, second.cwd);
              } catch (const std::exception& e) {
                common::log::error(kTarget, "Single-instance handler failed: {}", e.what());
              }
            });
          });
      if (!acquired) {
        common::log::warn(kTarget, "Single instance unavailable: {}", acquired.error());
      } else if (acquired->first == SingleInstance::Role::handed_over) {
        return RunOutcome{0, false, true, false};
      } else {
        instance = std::move(acquired->second);
      }
    }
  }

  // Built only after the handover check, so a start that hands over never touches the signal
  // handlers. The optional constructs the watch in place, as it cannot be copied or moved.
  std::optional<SignalWatch> signals;
  if (signals_enabled_) signals.emplace(core_);

  core_->backend->run_loop(*core_);
  // Ends the watch before the exit event, so from here a signal has its former effect again and
  // queues nothing onto a loop that has ended.
  signals.reset();

  if (core_->setup_failed) return RunOutcome{core_->exit_code, false, false, true};
  core_->run_exit_event();
  instance.reset();
  const int code = core_->exit_code;
  return RunOutcome{code, code == kRestartExitCode, false, false};
}

std::future<CommandResult> Application::invoke(std::string command, Payload payload, std::string window_label) {
  // Shared with the reply callback, which may answer after invoke() has returned. set_value()
  // throws if it is called a second time.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  Invocation call;
  // Copied here because the name is moved into the Reply below.
  call.command = command;
  call.payload = std::move(payload);
  call.window_label = std::move(window_label);
  call.reply = Reply(std::move(command), [promise](CommandResult result) { promise->set_value(std::move(result)); });
  core_->commands.dispatch_or_reject(handle_, std::move(call));
  return future;
}

}  // namespace app_lib::shell
