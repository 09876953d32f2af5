#pragma once
// An update package on Linux is a tar archive (ustar or GNU form) of the
// whole install folder. Installing it extracts it into a staging folder
// beside the install folder, syncs it, and swaps the two folders with one
// atomic rename (RENAME_EXCHANGE), so an interruption leaves the old or the
// new version in place, never a mix. The running executable is never
// written in place: its file simply moves away with the old folder.
//
// Extraction refuses, before anything is swapped: absolute names, ".."
// components, links whose target leaves the folder, hard links, device
// files, FIFOs, pax extensions and entries it cannot read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::updates::package {

// Writes the archive's entries under `into` (an existing, empty folder).
std::expected<void, std::string> extract(std::span<const unsigned char> archive, const std::filesystem::path& into);

// "<parent>/.<name>.update-staging" for an install folder "<parent>/<name>".
std::filesystem::path staging_folder(const std::filesystem::path& install_root);

struct InstallOptions {
  // A file the new folder must hold (the executable the restart starts);
  // empty: no such check.
  std::string required_file;
  // Called after the staged folder is complete and synced, right before the
  // swap (tests pause or stop the process there).
  void (*before_swap)() = nullptr;
};

// Extracts into the staging folder (removing a stale one first), swaps it
// with `install_root`, then removes the old folder. On any failure before
// the swap the install folder is untouched and the staging folder removed.
std::expected<void, std::string> install(std::span<const unsigned char> archive,
                                         const std::filesystem::path& install_root, const InstallOptions& options = {});

}  // namespace app_lib::updates::package
