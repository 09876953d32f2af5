// Store files: one shared object per file, whole-file saves through a
// temporary file and rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <format>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "shell/store.h"
#include "support.h"

namespace app_lib::shell {
namespace {

using nlohmann::ordered_json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The open's result, or none when it was still waiting after a minute (then
// the pipe is opened for writing to release it).
std::optional<std::expected<std::shared_ptr<Store>, std::string>> opens_without_waiting(StoreRegistry& registry,
                                                                                        const std::filesystem::path& path) {
  auto opening = std::async(std::launch::async, [&] { return registry.open(path); });
  if (opening.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return opening.get();
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  opening.wait();
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(StoreTest, MissingFileIsEmptyAndSavesAsIndentedJsonInKeyOrder) {
  testing::TempDir dir;
  StoreRegistry registry;
  auto store = registry.open(dir / "sub" / "preferences.json");
  ASSERT_TRUE(store) << store.error();
  auto& s = **store;
  EXPECT_TRUE(s.keys().empty());
  EXPECT_FALSE(s.get("check_for_updates"));
  s.set("check_for_updates", true);
  s.set("update_notified_version", "0.1.3");
  s.set("check_for_updates", false);  // keeps its place
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_text(dir / "sub" / "preferences.json"),
            "{\n  \"check_for_updates\": false,\n  \"update_notified_version\": \"0.1.3\"\n}");
  EXPECT_TRUE(s.erase("check_for_updates"));
  EXPECT_FALSE(s.erase("check_for_updates"));
  EXPECT_EQ(s.keys(), std::vector<std::string>{"update_notified_version"});

  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub" / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // reload() takes the file's content over unsaved changes.
  ASSERT_TRUE(s.reload());
  EXPECT_EQ(s.get("check_for_updates"), ordered_json(false));
}

// What a damaged file held is kept beside it, one file per damage (none
// replaces an earlier one), and the store starts empty so that the next save
// writes a fresh file.
TEST(StoreTest, UnreadableContentIsKeptAsideAndTheStoreStartsEmpty) {
  testing::TempDir dir;
  const std::vector<std::string> damaged = {"{\"a\":1,", "[1,2]", "{\"a\":1,\"a\":2}", ""};
  for (const std::string& text : damaged) {
    write_text(dir / "bad.json", text);
    common::log::CaptureSink logs;
    StoreRegistry fresh;
    auto store = fresh.open(dir / "bad.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE((*store)->keys().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.json"));
    bool warned = false;
    for (const auto& r : logs.records()) warned |= r.level == common::log::Level::warn && r.target == "app_lib::shell::store";
    EXPECT_TRUE(warned) << text.substr(0, 20);
    (*store)->set("fresh", true);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(read_text(dir / "bad.json"), "{\n  \"fresh\": true\n}");
    std::filesystem::remove(dir / "bad.json");
  }
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("bad.json.corrupt-")) << name;
    kept.push_back(read_text(entry.path()));
  }
  std::ranges::sort(kept);
  std::vector<std::string> expected = damaged;
  std::ranges::sort(expected);
  EXPECT_EQ(kept, expected);

  StoreRegistry registry;
  EXPECT_FALSE(registry.open("relative.json"));
}

// A link or a named pipe in place of a store file is an open error at once
// (a pipe is never opened for reading, which would wait for a writer), and
// it is left where it is.
TEST(StoreTest, SomethingOtherThanAFileIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "dangling.json");
  write_text(dir / "target.json", "{\"kept\": 1}");
  std::filesystem::create_symlink(dir / "target.json", dir / "link.json");
  std::filesystem::create_directory(dir / "folder.json");
  const std::pair<const char*, const char*> cases[] = {{"pipe.json", "a named pipe"},
                                                       {"dangling.json", "a symbolic link"},
                                                       {"link.json", "a symbolic link"},
                                                       {"folder.json", "a folder"}};
  for (const auto& [name, kind] : cases) {
    StoreRegistry registry;
    auto opened = opens_without_waiting(registry, dir / name);
    ASSERT_TRUE(opened) << name << " blocked the open";
    ASSERT_FALSE(*opened) << name;
    EXPECT_NE(opened->error().find(kind), std::string::npos) << opened->error();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
  EXPECT_EQ(read_text(dir / "target.json"), "{\"kept\": 1}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 5);
}

TEST(StoreTest, ConcurrentWritersOfOneFileKeepEveryKey) {
  testing::TempDir dir;
  StoreRegistry registry;
  const auto path = dir / "preferences.json";
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer opens the file for itself, as separate modules do.
      auto store = registry.open(path);
      ASSERT_TRUE(store);
      for (int k = 0; k < kKeysEach; ++k) {
        (*store)->set("w" + std::to_string(w) + "-" + std::to_string(k), k);
        ASSERT_TRUE((*store)->save());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto on_disk = read_store_file(path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), static_cast<std::size_t>(kWriters * kKeysEach));
  EXPECT_EQ(*registry.open(path), *registry.open(dir / "." / "preferences.json"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A child that dies or fails while writing never damages the old file: the
// kernel's file-size limit cuts the write off part way.
TEST(StoreTest, AWriteCutOffPartWayLeavesTheOldContent) {
  testing::TempDir dir;
  const auto path = dir / "onboarding-status.json";
  const std::string old_content = "{\n  \"status\": {\"completed\": true}\n}";
  write_text(path, old_content);

  for (const bool crash : {true, false}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, crash ? SIG_DFL : SIG_IGN);
      StoreRegistry registry;
      auto store = registry.open(path);
      if (!store) ::_exit(10);
      (*store)->set("status", std::string(1 << 20, 'x'));
      rlimit small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &small);
      auto saved = (*store)->save();
      ::_exit(saved ? 11 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (crash) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      // The crash left its partial temporary file behind, beside the intact one.
      EXPECT_EQ(leftovers(dir.path()).size(), 1u);
      for (const auto& name : leftovers(dir.path())) std::filesystem::remove(dir / name);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 12) << "the failed write is reported";
      EXPECT_TRUE(leftovers(dir.path()).empty()) << "and cleaned up";
    }
    EXPECT_EQ(read_text(path), old_content);
    StoreRegistry registry;
    auto store = registry.open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("status"), (ordered_json{{"completed", true}}));
  }
}

// A container gives every start the same process id, so a leftover can
// carry this process's own id: the first open removes every leftover of its
// file, whoever wrote it, and saves never trip over one.
TEST(StoreTest, OpeningRemovesTheTemporaryFilesOfKilledWriters) {
  testing::TempDir dir;
  const auto path = dir / "preferences.json";
  write_text(path, "{\"kept\": 1}");
  const auto temp = [](std::string_view file, pid_t pid, int n) { return std::format(".{}.tmp-{}-{}", file, pid, n); };
  std::vector<std::string> others;
  for (int n = 0; n < 64; ++n) {
    for (const pid_t pid : {::getpid(), ::getppid(), 1}) write_text(dir / temp("preferences.json", pid, n), "{\"half");
    others.push_back(temp("other.json", ::getpid(), n));
    write_text(dir / others.back(), "{\"half");
  }
  StoreRegistry registry;
  auto store = registry.open(path);
  ASSERT_TRUE(store) << store.error();
  std::vector<std::string> left = leftovers(dir.path());
  std::ranges::sort(left);
  std::ranges::sort(others);
  EXPECT_EQ(left, others);
  EXPECT_EQ((*store)->get("kept"), ordered_json(1));
  for (int n = 0; n < 3; ++n) {
    (*store)->set("n", n);
    ASSERT_TRUE((*store)->save());
  }
  EXPECT_EQ(leftovers(dir.path()).size(), others.size());
}

}  // namespace
}  // namespace app_lib::shell
