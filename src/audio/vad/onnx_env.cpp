#include "audio/vad/onnx_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace app_lib::audio::vad::detail {
namespace {

std::mutex g_creation_mutex;
bool g_schemas_registered = false;  // guarded by g_creation_mutex

// Points fd 2 at /dev/null for its lifetime. Other threads' writes to
// standard error in that window are lost too; it lasts one session creation.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0 && ::dup2(null_fd, STDERR_FILENO) >= 0) active_ = true;
    if (null_fd >= 0) ::close(null_fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (active_) ::dup2(saved_, STDERR_FILENO);
    if (saved_ >= 0) ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
  bool active_ = false;
};

std::expected<std::unique_ptr<Ort::Session>, std::string> make_session(std::span<const std::byte> model,
                                                                       const Ort::SessionOptions& options) {
  try {
    return std::make_unique<Ort::Session>(onnx_env(), model.data(), model.size(), options);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

Ort::Env& onnx_env() {
  // Created on first use, which happens inside create_session's quiet window.
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "fennelstow");
  return env;
}

std::expected<std::unique_ptr<Ort::Session>, std::string> create_session(std::span<const std::byte> model,
                                                                         const Ort::SessionOptions& options) {
  std::unique_lock lock(g_creation_mutex);
  if (g_schemas_registered) {
    lock.unlock();
    return make_session(model, options);
  }
  std::expected<std::unique_ptr<Ort::Session>, std::string> session;
  {
    QuietStderr quiet;
    try {
      onnx_env();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    session = make_session(model, options);
  }
  // A model that failed to load may not have reached the registration; the
  // next attempt is quieted again.
  if (session) g_schemas_registered = true;
  return session;
}

}  // namespace app_lib::audio::vad::detail
