// One instance per user, with real processes on a real socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "common/json.h"
#include "shell/single_instance.h"
#include "support.h"

namespace app_lib::shell {
namespace {

using testing::Child;
using testing::TempDir;

const std::string kProbe = SINGLE_INSTANCE_PROBE_PATH;
const std::string kRestartProbe = RESTART_PROBE_PATH;

std::filesystem::path socket_in(const TempDir& dir) {
  return SingleInstance::socket_path(dir.path(), "com.fennelstow.test");
}

TEST(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirstAndEnds) {
  TempDir dir;
  TempDir elsewhere;
  Child first({kProbe, dir.path().string()});
  ASSERT_EQ(first.read_line(), "primary");

  struct stat st {};
  ASSERT_EQ(::stat(socket_in(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Child second({kProbe, dir.path().string(), "--open", "two words"}, elsewhere.path());
  EXPECT_EQ(second.read_line(), "handed-over");
  const int second_status = second.wait();
  ASSERT_TRUE(WIFEXITED(second_status));
  EXPECT_EQ(WEXITSTATUS(second_status), 0);

  auto line = first.read_line();
  ASSERT_TRUE(line);
  auto received = common::parse_strict(*line);
  ASSERT_TRUE(received) << *line;
  EXPECT_EQ((*received)["args"], (nlohmann::ordered_json{kProbe, dir.path().string(), "--open", "two words"}));
  EXPECT_EQ((*received)["cwd"], std::filesystem::canonical(elsewhere.path()).string());
  const int first_status = first.wait();
  ASSERT_TRUE(WIFEXITED(first_status));
  EXPECT_EQ(WEXITSTATUS(first_status), 0);
  // The first instance removed its socket on the way out.
  EXPECT_FALSE(std::filesystem::exists(socket_in(dir)));
}

TEST(SingleInstanceTest, ASocketLeftByADeadInstanceIsTakenOver) {
  TempDir dir;
  {
    // Bound and never listened on: what a killed instance leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_in(dir).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_in(dir)));
  Child first({kProbe, dir.path().string()});
  EXPECT_EQ(first.read_line(), "primary");
  Child second({kProbe, dir.path().string()});
  EXPECT_EQ(second.read_line(), "handed-over");
  EXPECT_TRUE(first.read_line());
}

// The restart path of the real start: the loop ends with the restart status,
// the socket is let go, and the same program starts again and takes it.
TEST(SingleInstanceTest, ARestartStartsTheProgramAgainWhichListensAgain) {
  TempDir dir;
  Child app({kRestartProbe, dir.path().string(), "first"});
  EXPECT_EQ(app.read_all_lines(), (std::vector<std::string>{"first", "second"}));
  const int status = app.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(std::filesystem::exists(socket_in(dir)));
}

TEST(SingleInstanceTest, ALongPathIsRefused) {
  const std::filesystem::path deep = "/tmp/" + std::string(120, 'd');
  auto acquired = SingleInstance::acquire(deep / "x.sock", {}, {});
  ASSERT_FALSE(acquired);
  EXPECT_NE(acquired.error().find("too long"), std::string::npos);
}

// Another user can neither hand over to us nor take our arguments.
TEST(SingleInstanceTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::promise<SecondStart> got;
  auto acquired = SingleInstance::acquire(socket_in(dir), {}, [&](SecondStart s) { got.set_value(std::move(s)); });
  ASSERT_TRUE(acquired) << acquired.error();
  ASSERT_EQ(acquired->first, SingleInstance::Role::primary);
  // Past the file mode, so that only the credential check stands in the way.
  ::chmod(socket_in(dir).c_str(), 0666);

  const std::string path = socket_in(dir).string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(21);
    const char message[] = "{\"args\":[\"intruder\"],\"cwd\":\"/\"}\n";
    // The listener may already have hung up.
    (void)::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
    char reply[8];
    const ssize_t n = ::read(fd, reply, sizeof reply);
    ::_exit(n <= 0 ? 0 : 23);  // closed without an acknowledgement
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // And a start as that user refuses to hand over to our instance.
  ::chmod((path + ".lock").c_str(), 0666);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
    auto other = SingleInstance::acquire(path, {{"other"}, "/"}, {});
    if (other) ::_exit(25);
    ::_exit(other.error().find("another user") != std::string::npos ? 0 : 26);
  }
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(got.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace app_lib::shell
