#pragma once
// Handing a link or a folder to the desktop (the user's browser, the file
// manager). Opener is the seam: the application asks the desktop's portal
// (PortalOpener, shell/desktop_portal.h); the test harness starts a program
// its test configuration names instead (ProgramOpener), so no test opens a
// real browser.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::shell::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // An https URL, already checked by the caller. Errors say why the desktop
  // could not be asked.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // An absolute folder path.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// Starts `program` (an absolute path) with the link or the folder as its
// one argument, with posix_spawn and an explicit argument list (no shell),
// its standard streams on /dev/null, descriptors above 2 closed, default
// signal handling and a session of its own. It does not wait for the
// program; a background thread reaps it.
class ProgramOpener final : public Opener {
 public:
  explicit ProgramOpener(std::filesystem::path program);

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;

 private:
  std::filesystem::path program_;
};

}  // namespace app_lib::shell::opener
