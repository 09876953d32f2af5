// A store file that cannot be read just now is not damaged: with the
// descriptor table full the open fails with an error naming the file, the
// file stays as it was (nothing kept aside, nothing saved over it), and the
// next open reads the person's content. Too large content is damage and is
// kept aside.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/json.h"
#include "shell/store.h"
#include "support.h"
#include "support/full_descriptor_table.h"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StoreUnreadableTest, NoDescriptorLeftIsAnErrorAndTheFileIsKept) {
  testing::TempDir dir;
  const fs::path path = dir / "preferences.json";
  const std::string original = "{\n  \"chosen\": 7\n}";
  std::ofstream(path, std::ios::binary) << original;

  StoreRegistry registry;
  std::optional<std::expected<std::shared_ptr<Store>, std::string>> opened;
  {
    fennelstow_test::FullDescriptorTable full;
    ASSERT_TRUE(full.full());
    opened.emplace(registry.open(path));
  }
  ASSERT_FALSE(*opened);
  EXPECT_NE(opened->error().find(path.string()), std::string::npos) << opened->error();
  EXPECT_NE(opened->error().find("Too many open files"), std::string::npos) << opened->error();
  EXPECT_EQ(read_text(path), original);
  EXPECT_EQ(entries(dir.path()), 1u);

  // No store was handed out for it, so nothing could save; the next open
  // reads the file.
  auto again = registry.open(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->get("chosen"), nlohmann::ordered_json(7));
  EXPECT_EQ(read_text(path), original);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(StoreUnreadableTest, TooLargeContentIsKeptAside) {
  testing::TempDir dir;
  const fs::path path = dir / "preferences.json";
  {
    std::ofstream(path, std::ios::binary) << "{}";
  }
  fs::resize_file(path, common::kJsonDefaultMaxBytes + 1);
  StoreRegistry registry;
  auto opened = registry.open(path);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE((*opened)->keys().empty());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(entries(dir.path()), 1u);
  const fs::path kept = fs::directory_iterator(dir.path())->path();
  EXPECT_TRUE(kept.filename().string().starts_with("preferences.json.corrupt-")) << kept;
  EXPECT_EQ(fs::file_size(kept), common::kJsonDefaultMaxBytes + 1);
}

}  // namespace
}  // namespace app_lib::shell
