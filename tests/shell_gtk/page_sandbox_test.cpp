// The page-sandbox probe against stand-in bubblewrap programs: what it asks
// bubblewrap to build, and the reason it gives when that fails.
#include "shell/gtk/page_sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace app_lib::shell::gtk {
namespace {

namespace fs = std::filesystem;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the script is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(PageSandboxProbe, AsksForTheNamespacesAndTellsWhyItCannot) {
  fennelstow_test::TempDir dir;
  const fs::path args = dir.path() / "args";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: the sandbox can be built
  };
  // The first script prints its arguments one to a line into the args file, which makes the split
  // between them visible. The others fail in different ways: a reason on stderr, of which the
  // first line is expected, or a bare exit status or signal, which must be put into words.
  const Case cases[] = {
      {"works", "printf '%s\\n' \"$@\" > '" + args.string() + "'\nexit 0\n", ""},
      {"no-namespaces",
       "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not allow "
       "non-privileged user namespaces.' >&2\necho 'second line' >&2\nexit 1\n",
       "bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged "
       "user namespaces."},
      {"silent", "exit 3\n", "bubblewrap failed with status 3"},
      {"killed", "kill -9 $$\n", "bubblewrap ended on signal 9"},
      // Much more than is kept: drained, and the first line told.
      {"chatty", "echo 'bwrap: Failed to make / slave: Invalid argument' >&2\nhead -c 4000000 /dev/zero >&2\nexit 1\n",
       "bwrap: Failed to make / slave: Invalid argument"},
  };
  // An empty expected error marks the case where the probe must succeed.
  for (const Case& c : cases) {
    auto probed = probe_page_sandbox(script(dir.path(), c.name, c.body).c_str());
    if (c.error.empty()) {
      EXPECT_TRUE(probed) << c.name << ": " << probed.error();
    } else {
      ASSERT_FALSE(probed) << c.name;
      EXPECT_EQ(probed.error(), c.error) << c.name;
    }
  }
  // Only the "works" script writes this file, so it holds the arguments of that one run.
  std::stringstream asked;
  asked << std::ifstream(args).rdbuf();
  EXPECT_EQ(asked.str(), "--ro-bind\n/\n/\n--unshare-pid\n--unshare-ipc\n--unshare-uts\n--die-with-parent\n/bin/true\n");

  // With no program at this path the start itself fails, and the message must carry the path and
  // the system's reason.
  const fs::path missing = dir.path() / "missing";
  auto probed = probe_page_sandbox(missing.c_str());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "bubblewrap is not installed (" + missing.string() + ": No such file or directory)");
}

}  // namespace
}  // namespace app_lib::shell::gtk
