#pragma once
// Handing a link or a folder to the desktop (the user's browser, the file
// manager). Opener is the seam: XdgOpener starts xdg-open; the test harness
// starts a program its test configuration names instead (ProgramOpener),
// so no test opens a real browser.
//
// XdgOpener finds xdg-open itself on PATH (absolute entries only, so the
// working directory never decides what runs), starts it with posix_spawn and
// an explicit argument list (no shell), with its standard streams on
// /dev/null, descriptors above 2 closed, default signal handling and a
// session of its own. It does not wait for xdg-open, which may stay until
// the browser exits; a background thread reaps it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // An https URL, already checked by the caller. Errors are the operating
  // system's text when the opener cannot be started.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // An absolute folder path.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// The first regular executable file `name` in the absolute entries of a
// PATH value; nullopt for a name containing '/'.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

class XdgOpener final : public Opener {
 public:
  // nullopt: the environment's PATH at each call.
  explicit XdgOpener(std::optional<std::string> search_path = std::nullopt);

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;

  // The argument list a call starts: the absolute xdg-open path and the
  // target. Errors read like "No such file or directory (os error 2)".
  std::expected<std::vector<std::string>, std::string> command_for(std::string_view target) const;

 private:
  std::expected<void, std::string> start(std::string_view target);

  std::optional<std::string> search_path_;
};

// As XdgOpener, with `program` (an absolute path) started in place of
// xdg-open, with the same checks and the same single argument.
class ProgramOpener final : public Opener {
 public:
  explicit ProgramOpener(std::filesystem::path program);

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;

 private:
  std::filesystem::path program_;
};

}  // namespace app_lib::shell::opener
