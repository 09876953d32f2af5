// The settings file when it cannot be read just now, and a load that finds
// damage racing a save: the person's file is never kept aside or replaced
// unless its content is damaged, and a good file a save has just written is
// never moved aside.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "notifications/settings.h"
#include "notifications/types.h"
#include "support/full_descriptor_table.h"
#include "support/temp_dir.h"
#include "vault/support.h"

namespace app_lib::notifications {
namespace {

namespace fs = std::filesystem;
using vault_test::block_on;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

NotificationSettings chosen() {
  NotificationSettings settings;
  settings.consent_given = true;
  settings.system_permission_granted = true;
  settings.manual_dnd_mode = true;
  settings.notification_preferences.meeting_reminder_minutes = {30};
  return settings;
}

class SettingsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ConsentManager::create([dir = dir_.path()]() -> std::expected<fs::path, std::string> { return dir; });
    ASSERT_TRUE(made) << made.error();
    consent_ = *made;
  }
  fs::path folder() const { return dir_.path() / kSettingsFolder; }
  fs::path file() const { return folder() / kSettingsFile; }

  fennelstow_test::TempDir dir_;
  common::log::CaptureSink sink_;
  std::shared_ptr<ConsentManager> consent_;
};

// No descriptor left: the load answers an error naming the file, a save is
// refused rather than write over it, and both leave it as it was; once
// descriptors are free again the person's settings read.
TEST_F(SettingsLockTest, NoDescriptorLeftLeavesTheFileAndRefusesSaves) {
  const std::string original = settings_file_text(chosen());
  write_text(file(), original);
  std::optional<std::expected<NotificationSettings, std::string>> load;
  std::optional<std::expected<void, std::string>> save;
  {
    fennelstow_test::FullDescriptorTable full;
    ASSERT_TRUE(full.full());
    load.emplace(consent_->load_blocking());
    save.emplace(consent_->save_blocking(NotificationSettings{}));
  }
  ASSERT_FALSE(*load);
  EXPECT_NE(load->error().find(file().string()), std::string::npos) << load->error();
  EXPECT_NE(load->error().find("Too many open files"), std::string::npos) << load->error();
  ASSERT_FALSE(*save);
  EXPECT_NE(save->error().find(file().string()), std::string::npos) << save->error();
  EXPECT_EQ(read_text(file()), original);
  EXPECT_EQ(entries(folder()), 1u);

  auto again = block_on(consent_->load_settings());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, chosen());
}

// A load that finds damage and a save: the load waits for the lock, so it
// reads what the save wrote and keeps nothing aside. The test holds the
// lock while it saves, as a save in this process does.
TEST_F(SettingsLockTest, ALoadNeverKeepsAsideWhatASaveHasJustWritten) {
  write_text(file(), "{\"consent_given\": tr");
  std::atomic<bool> started = false;
  std::optional<std::expected<NotificationSettings, std::string>> loaded;
  std::thread loader;
  {
    std::unique_lock held(ConsentManager::file_lock());
    loader = std::thread([&] {
      started = true;
      loaded.emplace(consent_->load_blocking());
    });
    while (!started) std::this_thread::yield();
    // What save_blocking does once it holds the lock.
    write_text(file(), settings_file_text(chosen()));
    EXPECT_EQ(entries(folder()), 1u) << "the load kept something aside without the lock";
  }
  loader.join();
  ASSERT_TRUE(*loaded) << loaded->error();
  EXPECT_EQ(**loaded, chosen());
  EXPECT_EQ(read_text(file()), settings_file_text(chosen()));
  EXPECT_EQ(entries(folder()), 1u);
}

// The same race through the manager's own load and save on real threads,
// in either order: the saved settings always end in the file, and only the
// damaged bytes are ever kept aside.
TEST_F(SettingsLockTest, ADamagedFileRacingASaveKeepsOnlyTheDamage) {
  const std::string damaged = "{\"consent_given\": tr";
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_text(file(), damaged);
    std::optional<std::expected<NotificationSettings, std::string>> loaded;
    std::optional<std::expected<void, std::string>> saved;
    {
      std::unique_lock held(ConsentManager::file_lock());
      std::thread loader([&] { loaded.emplace(consent_->load_blocking()); });
      std::thread saver([&] { saved.emplace(consent_->save_blocking(chosen())); });
      held.unlock();
      loader.join();
      saver.join();
    }
    ASSERT_TRUE(*saved) << saved->error();
    ASSERT_TRUE(*loaded) << loaded->error();
    EXPECT_TRUE(**loaded == chosen() || **loaded == NotificationSettings{});
    EXPECT_EQ(read_text(file()), settings_file_text(chosen()));
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path() == file()) continue;
      EXPECT_TRUE(entry.path().filename().string().starts_with("notifications.json.corrupt-")) << entry.path();
      EXPECT_EQ(read_text(entry.path()), damaged);
    }
    EXPECT_EQ(entries(folder()), 2u);
  }
}

}  // namespace
}  // namespace app_lib::notifications
