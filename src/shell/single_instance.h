#pragma once
// One running instance per user. The first start listens on a Unix socket
// (mode 0600, in $XDG_RUNTIME_DIR or the data folder) and accepts only peers
// of its own user (SO_PEERCRED); a later start connects, checks that the
// listener is its own user too, sends its arguments and working directory,
// waits for the acknowledgement and ends.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace app_lib::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;

  enum class Role { primary, handed_over };

  // The socket file for an identifier inside `dir`.
  static std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view identifier);

  // Connects to a running instance and hands `start` over (handed_over), or
  // becomes the primary and calls `on_second_start` on a listener thread of
  // its own for each later start. A stale socket file (nobody listening) is
  // replaced. Errors: the path is too long, the folder is unusable, or the
  // running instance belongs to another user.
  static std::expected<std::pair<Role, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::filesystem::path& socket_file, const SecondStart& start, Handler on_second_start);

  // Stops listening and removes the socket file.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, Handler handler);
  void serve();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends serve()
  Handler handler_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace app_lib::shell
