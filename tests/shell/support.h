#pragma once
// Shared helpers of the shell tests: temporary folders and child processes
// with piped standard streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace app_lib::shell::testing {

using TempDir = fennelstow_test::TempDir;

// A child with its stdin and stdout on pipes; stderr is inherited.
class Child : public fennelstow_test::ChildProcess {
 public:
  Child(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = std::nullopt)
      : ChildProcess(argv, {.cwd = cwd}) {}

  void write(std::string_view text) { ASSERT_TRUE(ChildProcess::write(text)); }
};

}  // namespace app_lib::shell::testing
