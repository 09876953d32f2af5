// Private folders and files: made with owner-only modes whatever the
// process's file-creation mask, and never changed through a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/private_files.h"
#include "support/temp_dir.h"

namespace app_lib::common::private_files {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_mask_); }

  fennelstow_test::TempDir dir_;
  mode_t saved_mask_ = 0;
};

TEST_F(PrivateFilesTest, MissingFoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms(0755));
  EXPECT_FALSE(private_files::create_directories(dir_ / "shared" / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0700u);
  // Again: nothing to do.
  EXPECT_FALSE(private_files::create_directories(dir_ / "shared" / "a" / "b"));

  // A file in the way is an error, not a folder.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(private_files::create_directories(dir_ / "file" / "below"), std::errc::not_a_directory);
}

TEST_F(PrivateFilesTest, FilesAreMadePrivateAndExistingOnesAreLeftAlone) {
  EXPECT_FALSE(create_file(dir_ / "new"));
  EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
  EXPECT_EQ(fs::file_size(dir_ / "new"), 0u);

  std::ofstream(dir_ / "kept") << "content";
  EXPECT_FALSE(create_file(dir_ / "kept"));
  EXPECT_EQ(fs::file_size(dir_ / "kept"), 7u);
}

TEST_F(PrivateFilesTest, AccessIsRestrictedWithoutFollowingLinks) {
  std::ofstream(dir_ / "open") << "x";
  fs::permissions(dir_ / "open", fs::perms(0664));
  EXPECT_FALSE(restrict_access(dir_ / "open"));
  EXPECT_EQ(mode_of(dir_ / "open"), 0600u);

  // A link to someone's readable file: the file keeps its mode.
  std::ofstream(dir_ / "target") << "x";
  fs::permissions(dir_ / "target", fs::perms(0644));
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_FALSE(restrict_access(dir_ / "link"));
  EXPECT_EQ(mode_of(dir_ / "target"), 0644u);

  EXPECT_FALSE(restrict_access(dir_ / "absent"));
}

}  // namespace
}  // namespace app_lib::common::private_files
