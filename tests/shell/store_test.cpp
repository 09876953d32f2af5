// Store files: one shared object per file, whole-file saves through a
// temporary file and rename.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <fstream>
#include <sstream>
#include <thread>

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

TEST(StoreTest, UnreadableContentIsAnOpenError) {
  testing::TempDir dir;
  StoreRegistry registry;
  for (const char* text : {"{\"a\":1,", "[1,2]", "{\"a\":1,\"a\":2}", ""}) {
    write_text(dir / "bad.json", text);
    StoreRegistry fresh;
    auto store = fresh.open(dir / "bad.json");
    EXPECT_FALSE(store) << text;
  }
  EXPECT_FALSE(registry.open("relative.json"));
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

TEST(StoreTest, OpeningRemovesTheTemporaryFilesOfKilledWriters) {
  testing::TempDir dir;
  const auto path = dir / "preferences.json";
  write_text(path, "{\"kept\": 1}");
  // A writer that is gone, one that still runs (our parent), this process,
  // and another file's.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto temp = [](std::string_view file, pid_t pid) { return std::format(".{}.tmp-{}-0", file, pid); };
  for (const auto& name : {temp("preferences.json", gone), temp("preferences.json", ::getppid()),
                           temp("preferences.json", ::getpid()), temp("other.json", gone)}) {
    write_text(dir / name, "{\"half");
  }
  StoreRegistry registry;
  auto store = registry.open(path);
  ASSERT_TRUE(store) << store.error();
  std::vector<std::string> left = leftovers(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {temp("preferences.json", ::getppid()), temp("preferences.json", ::getpid()),
                                       temp("other.json", gone)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ((*store)->get("kept"), ordered_json(1));
}

}  // namespace
}  // namespace app_lib::shell
