// Child process for the logger tests: logs before and after starting the
// logger, the way the entry point does.
//   log_probe init [FILE]    start with stderr (and FILE), log the sample set
//   log_probe attach FILE    start on stderr, attach FILE for one record
//   log_probe flood FILE N   log to FILE only (rotated past 16 KiB, two
//                            older files kept): a 1 MiB argument, then N
//                            lines of about 150 bytes
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/log_setup.h"

using namespace app_lib::common;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  log::info("fennelstow", "before init");
  if (mode == "init") {
    log::InitOptions options;
    if (argc > 2) options.file = argv[2];
    log::init(options);
    log::trace("app_lib::probe", "trace line");
    log::debug("app_lib::probe", "debug line");
    log::info("fennelstow", "Starting application...");
    log::warn("app_lib::audio::pipeline", "two\nlines\r\x1b[31mred\t{}", "end");
    log::error("app_lib::probe", "error {}", 42);
    log::set_max_level(log::Level::error);
    log::warn("app_lib::probe", "after set_max_level");
    log::error("app_lib::probe", "still written");
    return 0;
  }
  if (mode == "attach" && argc > 2) {
    log::init();
    log::info("app_lib::probe", "stderr only");
    if (!log::attach_file(argv[2])) return 3;
    log::info("app_lib::probe", "both");
    log::detach_file();
    log::info("app_lib::probe", "stderr again");
    return 0;
  }
  if (mode == "flood" && argc > 3) {
    log::InitOptions options;
    options.to_stderr = false;
    options.file = argv[2];
    options.file_limits = {.max_bytes = 16 * 1024, .max_files = 2};
    log::init(options);
    log::info("app_lib::probe", "argument {}", "a\x1b" + std::string(1 << 20, 'x'));
    const std::string filler(100, 'y');
    const int lines = std::stoi(argv[3]);
    for (int i = 0; i < lines; ++i) log::info("app_lib::probe", "line {} {}", i, filler);
    return 0;
  }
  return 2;
}
