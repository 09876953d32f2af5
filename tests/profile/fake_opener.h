/*
 * Answers both open calls from memory: while failure is set they return its text and record
 * nothing, so the lists hold just the calls that succeeded, in call order, and failure stays until
 * the test clears it.
 */
#pragma once
// An Opener that records what it was asked to open.
#include <optional>
#include <string>
#include <vector>

#include "shell/opener.h"

namespace app_lib::profile_testing {

class RecordingOpener final : public shell::opener::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (failure) return std::unexpected(*failure);
    urls.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    if (failure) return std::unexpected(*failure);
    folders.push_back(folder);
    return {};
  }

  std::vector<std::string> urls;
  std::vector<std::filesystem::path> folders;
  std::optional<std::string> failure;
};

}  // namespace app_lib::profile_testing
