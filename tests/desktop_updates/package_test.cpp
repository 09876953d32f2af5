// The staged install: a package's tar archive is extracted beside the
// install folder and swapped in by one rename. Refused packages leave the
// install folder byte-identical; a process killed during the install leaves
// a complete old or new folder.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include <sys/wait.h>

#include "desktop_updates/signing.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "updates/package.h"

namespace {

using namespace updates_test;
namespace package = app_lib::updates::package;

// Builds the folder the tests update. Its texts say "old" where new_package() says "new", so
// reading one file back tells which side of the swap a folder is on.
void make_old_install(const fs::path& root) {
  write_file(root / "fennelstow", "old binary");
  // write_file() leaves a new file with the default mode, so the executable bit is set by hand.
  // tree() records modes, so a changed bit shows up in the comparisons.
  fs::permissions(root / "fennelstow", fs::perms(0755));
  write_file(root / "share" / "readme.txt", "old readme");
  write_file(root / ".fennelstow-install", "");
}

// The share folder has an entry of its own but lib has none, so its two entries can only land if
// the install creates missing parent folders. The archive starts with the header block of "./",
// then the header and the single content block of "./fennelstow"; the cut-off cases below count on
// this order.
std::string new_package() {
  return tar({
      {"./", '5', "", 0755},
      {"./fennelstow", '0', "new binary", 0755},
      {"./.fennelstow-install", '0', ""},
      {"./share/", '5', "", 0755},
      {"./share/readme.txt", '0', "new readme"},
      {"./lib/libx.so.1", '0', "library"},
      {"./lib/libx.so", '2', "", 0777, "libx.so.1"},
  });
}

// Runs the installer on an archive held in memory. `required` names the file a package has to
// hold, so a well-formed archive without it is refused as well.
std::expected<void, std::string> install(const std::string& archive, const fs::path& root,
                                         std::string required = "fennelstow") {
  package::InstallOptions options;
  options.required_file = std::move(required);
  return package::install(to_bytes(archive), root, options);
}

TEST(UpdatePackageTest, InstallSwapsInTheNewFolder) {
  fennelstow_test::TempDir dir("update-package");
  const auto root = dir / "app";
  make_old_install(root);
  ASSERT_TRUE(install(new_package(), root)) << install(new_package(), root).error();
  EXPECT_EQ(read_file(root / "fennelstow"), "new binary");
  EXPECT_EQ(fs::status(root / "fennelstow").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_file(root / "share" / "readme.txt"), "new readme");
  EXPECT_EQ(fs::read_symlink(root / "lib" / "libx.so"), "libx.so.1");
  EXPECT_FALSE(fs::exists(package::staging_folder(root)));
  // For a root named app the staging folder is the hidden sibling .app.update-staging. It shares
  // the parent folder because a rename cannot cross file systems.
  EXPECT_EQ(package::staging_folder(root), dir / ".app.update-staging");
}

// The form scripts/install-folder packs with GNU tar: "./" names, long
// names, links inside the folder, executable bits.
TEST(UpdatePackageTest, AGnuTarOfAnInstallFolderInstallsAsItWas) {
  fennelstow_test::TempDir dir("update-package");
  const auto content = dir / "content";
  write_file(content / "fennelstow", "binary");
  fs::permissions(content / "fennelstow", fs::perms(0755));
  write_file(content / "llama-helper", "helper");
  fs::permissions(content / "llama-helper", fs::perms(0755));
  write_file(content / ".fennelstow-install", "");
  // The name has 60 + 1 + 70 + 4 = 135 characters, more than the 100-byte name field of a tar
  // header. GNU tar therefore stores it in a separate long-name entry, which the installer has to
  // understand.
  const std::string long_name = std::string(60, 'd') + "/" + std::string(70, 'f') + ".txt";
  write_file(content / long_name, "deep");
  fs::create_symlink("llama-helper", content / "helper-link");
  // The archive goes beside the content folder, not into it, so tar does not pack its own output.
  // Zeroed owners and sorted names keep the archive independent of the test account and of
  // directory order.
  ASSERT_EQ(fennelstow_test::run_program({"tar", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner",
                                          "--sort=name", "-C", content.string(), "-cf", (dir / "p.tar").string(),
                                          "."}),
            0);
  const auto root = dir / "app";
  make_old_install(root);
  ASSERT_TRUE(install(read_file(dir / "p.tar"), root));
  // Comparing with the packed folder also shows that the swap replaces and does not merge: the old
  // share/readme.txt is not in the content and would appear here as an extra entry.
  EXPECT_EQ(tree(root), tree(content));
}

TEST(UpdatePackageTest, UnsafeOrBrokenPackagesLeaveTheInstallFolderAsItWas) {
  const std::string good_file = "fennelstow";
  struct Case {
    std::string what;
    std::string archive;
    // A fragment of the expected reason, which proves that a case is refused for its own defect
    // and not by some other check.
    std::string error_part;
  };
  std::string damaged = new_package();
  // Offset 20 lies in the name field of the first header, behind "./", where the byte is zero. The
  // flip raises the header's byte sum by one while the stored checksum stays the same.
  damaged[20] ^= 0x01;
  const std::string whole = new_package();
  // The cases with a bad path, link or device also carry a proper fennelstow file, so a missing
  // required file cannot be the cause. The cut lengths follow new_package(): 512 * 2 + 5 stops
  // five bytes into "new binary", and 512 * 3 stops after its padded block, where the entry is
  // whole but the end blocks are absent.
  const std::vector<Case> cases = {
      {"absolute entry", tar({{"fennelstow", '0', "x", 0755}, {"/tmp/evil", '0', "x"}}), "absolute"},
      {"dot-dot entry", tar({{"fennelstow", '0', "x", 0755}, {"../evil", '0', "x"}}), "leaving its folder"},
      {"dot-dot inside", tar({{"fennelstow", '0', "x", 0755}, {"share/../../evil", '0', "x"}}), "leaving its folder"},
      {"link out of the folder", tar({{"fennelstow", '0', "x", 0755}, {"lib", '2', "", 0777, "../../outside"}}),
       "link leaving"},
      {"absolute link", tar({{"fennelstow", '0', "x", 0755}, {"etc", '2', "", 0777, "/etc"}}), "link leaving"},
      {"hard link", tar({{"fennelstow", '0', "x", 0755}, {"copy", '1', "", 0644, "fennelstow"}}), "hard link"},
      {"character device", tar({{"fennelstow", '0', "x", 0755}, {"null", '3', "", 0666}}), "device"},
      {"block device", tar({{"fennelstow", '0', "x", 0755}, {"disk", '4', "", 0666}}), "device"},
      {"fifo", tar({{"fennelstow", '0', "x", 0755}, {"pipe", '6', "", 0666}}), "FIFO"},
      {"pax header", tar({{"PaxHeader", 'x', "30 path=fennelstow\n"}, {"fennelstow", '0', "x", 0755}}),
       "unsupported type"},
      {"damaged header", damaged, "damaged"},
      {"cut short", whole.substr(0, 512 * 2 + 5), "ends inside"},
      {"no end blocks", whole.substr(0, 512 * 3), "not a complete"},
      {"no executable", tar({{"share/readme.txt", '0', "x"}}), "does not hold"},
      {"not a tar at all", std::string(2048, 'x'), "damaged"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so what one refusal leaves behind cannot affect the next.
    fennelstow_test::TempDir dir("update-package");
    const auto root = dir / "app";
    make_old_install(root);
    const auto before = tree(root);
    auto done = install(c.archive, root, good_file);
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << c.what << ": " << done.error();
    EXPECT_EQ(tree(root), before) << c.what;
    EXPECT_FALSE(fs::exists(package::staging_folder(root))) << c.what;
    // Seen from the staging folder, both "../evil" and "share/../../evil" lead to this path beside
    // the install folder. The next check looks one level higher.
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil")) << c.what;
  }
}

TEST(UpdatePackageTest, AKillBeforeTheSwapLeavesTheOldFolderAndTheNextInstallCompletes) {
  fennelstow_test::TempDir dir("update-package");
  const auto root = dir / "app";
  make_old_install(root);
  const auto old_tree = tree(root);
  write_file(dir / "update.tar", new_package());
  {
    fennelstow_test::ChildProcess child({SWAP_PROBE, (dir / "update.tar").string(), root.string(), "pause"});
    auto line = child.read_line();
    // Waiting for this line fixes the moment of the kill without a sleep: the new folder is staged
    // and the old one is still in place.
    ASSERT_EQ(line, "swap");
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // The child has to be gone before the folders are examined, or it could still change them.
    child.wait();
  }
  EXPECT_EQ(tree(root), old_tree);
  EXPECT_TRUE(fs::exists(package::staging_folder(root)));  // the abandoned staging folder

  // The same call without "pause" runs over the staging folder left by the killed process. If
  // leftovers blocked it, one interrupted install would stop all later ones.
  fennelstow_test::ChildProcess again({SWAP_PROBE, (dir / "update.tar").string(), root.string()});
  EXPECT_EQ(again.read_line(), "installed");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(read_file(root / "fennelstow"), "new binary");
  EXPECT_FALSE(fs::exists(package::staging_folder(root)));
}

TEST(UpdatePackageTest, KillsAtAnyMomentLeaveEitherTheOldOrTheNewFolder) {
  fennelstow_test::TempDir dir("update-package");
  std::string big_package_entries;
  std::vector<TarEntry> entries = {{"fennelstow", '0', "new binary", 0755}};
  // The 200 files of 4096 bytes give a kill many separate writes to fall between. The fill letter
  // repeats after 26 files, so f0 and f26 both hold 'a'.
  for (int i = 0; i < 200; ++i) entries.push_back({std::format("share/f{}.txt", i), '0', std::string(4096, 'a' + i % 26)});
  write_file(dir / "update.tar", tar(entries));

  const auto root_old = dir / "reference-old";
  make_old_install(root_old);
  const auto old_tree = tree(root_old);
  // The new reference takes the same path as a round, old install first and package second, so a
  // finished round must match it in modes too.
  const auto root_new = dir / "reference-new";
  make_old_install(root_new);
  ASSERT_TRUE(install(read_file(dir / "update.tar"), root_new));
  const auto new_tree = tree(root_new);

  // The fixed seed repeats the same delays in each run, but where a kill lands still depends on
  // the speed of the machine.
  std::mt19937 random(12345);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 25; ++round) {
    const auto root = dir / std::format("app{}", round);
    make_old_install(root);
    {
      fennelstow_test::ChildProcess child({SWAP_PROBE, (dir / "update.tar").string(), root.string()});
      // Waits between 0 and 29999 microseconds.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      ::kill(child.pid(), SIGKILL);
      child.wait();
    }
    // tree() returns an empty map for a missing folder, and that equals neither reference. A kill
    // that leaves no folder under this name fails the check just as a mix of old and new files
    // does.
    const auto now = tree(root);
    ASSERT_TRUE(now == old_tree || now == new_tree) << "round " << round;
    (now == old_tree ? saw_old : saw_new)++;
  }
  // Not a timing check: the rounds only need to land on both sides sometimes.
  RecordProperty("old", saw_old);
  RecordProperty("new", saw_new);
}

}  // namespace
