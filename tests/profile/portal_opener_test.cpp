// The desktop portal opener against a stand-in portal on a private session
// bus, and against a bus with no portal on it.
#include "shell/desktop_portal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "api/links.h"
#include "profile/stand_in_portal.h"
#include "support/temp_dir.h"

namespace app_lib::shell::opener {
namespace {

namespace fs = std::filesystem;
using portal_test::PortalCall;

// DBUS_SESSION_BUS_ADDRESS unset and XDG_RUNTIME_DIR set to `runtime` while
// it lives.
class EnvironmentWithoutBus {
 public:
  // The member initialisers run before the body, so both old values are saved before either
  // variable is changed. The change affects the whole process, so code that needs the real
  // environment must run outside this object's lifetime.
  explicit EnvironmentWithoutBus(const fs::path& runtime) : address_(saved("DBUS_SESSION_BUS_ADDRESS")),
                                                            runtime_(saved("XDG_RUNTIME_DIR")) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~EnvironmentWithoutBus() {
    restore("DBUS_SESSION_BUS_ADDRESS", address_);
    restore("XDG_RUNTIME_DIR", runtime_);
  }

 private:
  // Copies the value, since the pointer from getenv may not survive the later setenv or unsetenv.
  // nullopt stands for a variable that was not set, which differs from one set to an empty string.
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  // A variable that was unset before is removed again, not left behind as an empty one.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> address_;
  std::optional<std::string> runtime_;
};

TEST(PortalOpener, ALinkGoesToTheDesktopPortalAsItIs) {
  portal_test::PrivateBus bus;
  portal_test::StandInPortal portal(bus.address());
  PortalOpener opener(bus.address());
  // Shell syntax and spaces reach the portal untouched.
  const std::string link = "https://example.com/a%20b?x=$(id)&y=`id`;z='1'";
  ASSERT_TRUE(opener.open_url(link));
  ASSERT_TRUE(api::open_external_url(" HTTPS://Example.COM", opener));
  const auto calls = portal.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const PortalCall& call : calls) {
    EXPECT_EQ(call.method, "OpenURI");
    EXPECT_EQ(call.parent_window, "");
    EXPECT_EQ(call.option_count, 0u);
  }
  // The link given straight to the opener arrives byte for byte, while the one sent through
  // open_external_url arrives normalised.
  EXPECT_EQ(calls[0].target, link);
  EXPECT_EQ(calls[1].target, "https://example.com/");
}

TEST(PortalOpener, AFolderGoesAsADescriptorOfThatFolder) {
  portal_test::PrivateBus bus;
  portal_test::StandInPortal portal(bus.address());
  fennelstow_test::TempDir dir;
  const fs::path folder = dir.path() / "notes dir";
  // Unlike with the program opener, the folder has to exist, because a descriptor of it is passed.
  fs::create_directories(folder);
  // A link to the folder is followed as the file manager would; what goes
  // is the folder it names.
  fs::create_directory_symlink(folder, dir.path() / "link");
  PortalOpener opener(bus.address());
  ASSERT_TRUE(opener.open_folder(folder));
  ASSERT_TRUE(opener.open_folder(dir.path() / "link"));
  const auto calls = portal.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const PortalCall& call : calls) {
    EXPECT_EQ(call.method, "OpenFile");
    EXPECT_EQ(call.target, fs::canonical(folder).string());
    EXPECT_TRUE(call.target_is_directory);
  }
}

TEST(PortalOpener, RefusalsReachNoPortal) {
  portal_test::PrivateBus bus;
  portal_test::StandInPortal portal(bus.address());
  fennelstow_test::TempDir dir;
  // Exists only to be a path that is present but not a directory.
  std::ofstream(dir.path() / "file") << "x";
  PortalOpener opener(bus.address());
  for (const char* url : {"http://example.com", "--help", "/etc/passwd", "file:///etc/passwd"}) {
    auto opened = opener.open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "Invalid argument (os error 22)");
  }
  struct Case {
    fs::path folder;
    std::string error;
  };
  // The first two are refused for their form, as they are not absolute. The last two are absolute,
  // so the error comes from the file system: ENOENT is 2 and ENOTDIR is 20.
  const Case cases[] = {
      {"relative/folder", "Invalid argument (os error 22)"},
      {"-x", "Invalid argument (os error 22)"},
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {dir.path() / "file", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    auto opened = opener.open_folder(c.folder);
    ASSERT_FALSE(opened) << c.folder;
    EXPECT_EQ(opened.error(), c.error) << c.folder;
  }
  // The portal is running and reachable here, so an empty list means the refusals happened before
  // any call was made.
  EXPECT_TRUE(portal.calls().empty());
}

TEST(PortalOpener, WithoutAPortalOrABusThePersonIsToldWhy) {
  portal_test::PrivateBus bus;
  fennelstow_test::TempDir dir;
  PortalOpener opener(bus.address());
  auto link = api::open_external_url("https://example.com/", opener);
  ASSERT_FALSE(link);
  // The prefix comes from open_external_url. The folder below goes to the opener directly and gets
  // the bare text.
  EXPECT_EQ(link.error(), "Failed to open URL: " + std::string(kNoPortal));
  auto folder = opener.open_folder(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), kNoPortal);

  // No bus named in the environment and none at the session's usual place.
  EnvironmentWithoutBus environment(dir.path());
  // Without an address argument the opener falls back to the environment. The runtime directory
  // now points to an empty folder, so there is no socket named "bus" in it either.
  auto without_bus = PortalOpener().open_url("https://example.com/");
  ASSERT_FALSE(without_bus);
  EXPECT_EQ(without_bus.error(), kNoSessionBus);
}

TEST(PortalOpener, WithoutTheVariableTheSessionsUsualSocketIsUsed) {
  portal_test::PrivateBus bus;
  portal_test::StandInPortal portal(bus.address());
  fennelstow_test::TempDir dir;
  // "unix:path=/tmp/…/dbus-…,guid=…"
  const std::string& address = bus.address();
  const auto start = address.find("unix:path=");
  ASSERT_NE(start, std::string::npos) << address;
  // The 10 is the length of "unix:path=". For "unix:path=/tmp/a,guid=1" the start is 0 and the
  // comma is at 16, so 16 - 0 - 10 = 6 characters give "/tmp/a". Without a comma the length is
  // huge and substr stops at the end of the text.
  const std::string socket = address.substr(start + 10, address.find(',', start) - start - 10);
  // The link puts the private bus at $XDG_RUNTIME_DIR/bus, the place tried when the address
  // variable is unset.
  fs::create_symlink(socket, dir.path() / "bus");
  EnvironmentWithoutBus environment(dir.path());
  ASSERT_TRUE(PortalOpener().open_url("https://example.com/"));
  ASSERT_EQ(portal.calls().size(), 1u);
  EXPECT_EQ(portal.calls()[0].target, "https://example.com/");
}

}  // namespace
}  // namespace app_lib::shell::opener
