// The started logger's output, observed from outside a real child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status is the raw value from waitpid, not an exit code: 0 means a normal exit with code 0,
// while an exit code of 3 shows up as 768. It stays -1 when nothing was spawned, so a check
// against 0 fails then too.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Takes ownership of the descriptor and reads up to end of file. That comes only once every write
// end of the pipe is closed, so the caller must drop its own copy first or this blocks forever.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs the probe with exactly the given environment.
ProbeRun run_probe(std::vector<std::string> args, std::vector<std::string> env) {
  // The insertion has to come before the pointers are collected, since it moves the strings. Both
  // vectors are taken by value, so the char pointers in argv and envp stay valid and writable
  // until the spawn.
  args.insert(args.begin(), LOG_PROBE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe descriptors out of the probe. The copies that dup2 makes
  // as 1 and 2 don't carry the flag, so those are the ones it writes to.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, LOG_PROBE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ProbeRun run;
  // Not fatal, because ASSERT macros can't be used in a function that returns a value. After a
  // failed spawn the write ends are already closed, so both reads below end at once with empty
  // text.
  EXPECT_EQ(spawned, 0);
  // The probe writes far less than a pipe holds, so reading one after the
  // other cannot block it.
  run.err = read_all(err[0]);
  run.out = read_all(out[0]);
  if (spawned == 0) ::waitpid(pid, &run.status, 0);
  return run;
}

// "[2025-06-01T10:00:00.123Z " then the rest; nullopt when the stamp is
// malformed.
std::optional<std::string> without_stamp(const std::string& line) {
  // A 'd' stands for any digit and every other character for itself, 26 in all. Only the shape is
  // checked, not the ranges, so month 99 would pass.
  const std::string shape = "[dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return std::nullopt;
  }
  return line.substr(shape.size());
}

// Strips the stamp, which differs between runs, so that the rest can be compared exactly. A line
// with a bad stamp is kept and marked instead of dropped, so it shows up in the failed comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto rest = without_stamp(line);
    lines.push_back(rest ? *rest : "MALFORMED: " + line);
  }
  // getline also returns a last piece that has no newline, so this extra entry is what tells the
  // two apart: an unfinished last line adds "UNTERMINATED" after it.
  if (!text.empty() && !text.ends_with('\n')) lines.push_back("UNTERMINATED");
  return lines;
}

class LogOutput : public testing::Test {
 protected:
  void SetUp() override {
    // Made fresh: process ids repeat across the private PID namespaces that
    // runs from several trees at once share /tmp from.
    std::string pattern = (fs::temp_directory_path() / "log_output_test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the name is known only after the call. If it fails,
    // the test body is skipped and dir_ stays empty, which leaves TearDown nothing to remove.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// What the probe's "init" mode writes at the info level. Level names are padded to five columns;
// line feed, carriage return and escape come out as visible text, while the tab stays as it is.
// The probe's warning after set_max_level(error) is absent, the error after it is not.
const std::vector<std::string> kAtInfo = {
    "INFO  fennelstow] Starting application...",
    "WARN  app_lib::audio::pipeline] two\\nlines\\r\\x1b[31mred\tend",
    "ERROR app_lib::probe] error 42",
    "ERROR app_lib::probe] still written",
};

TEST_F(LogOutput, LevelComesFromTheVariable) {
  std::vector<std::string> at_debug = kAtInfo;
  // The probe logs its debug line ahead of the first info line, so it belongs in front. The trace
  // line sent just before it stays out at this level as well.
  at_debug.insert(at_debug.begin(), "DEBUG app_lib::probe] debug line");
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;
  };
  // An unset variable and an unknown value both give info, and upper case is accepted. At error,
  // only the two error records are left.
  const Case cases[] = {
      {{}, kAtInfo},
      {{"FENNELSTOW_LOG=info"}, kAtInfo},
      {{"FENNELSTOW_LOG=something"}, kAtInfo},
      {{"FENNELSTOW_LOG=DEBUG"}, at_debug},
      {{"FENNELSTOW_LOG=error"}, {"ERROR app_lib::probe] error 42", "ERROR app_lib::probe] still written"}},
  };
  for (const auto& c : cases) {
    const ProbeRun run = run_probe({"init"}, c.env);
    EXPECT_EQ(run.status, 0);
    // Nothing logged before init appears, and stdout (the worker's protocol
    // channel) is never written.
    EXPECT_EQ(lines_of(run.err), c.lines) << (c.env.empty() ? "unset" : c.env[0]);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(LogOutput, FileGetsTheSameLinesAppended) {
  const fs::path file = dir_ / "app.log";
  std::ofstream(file) << "earlier run\n";
  ::chmod(file.c_str(), 0600);
  const ProbeRun run = run_probe({"init", file.string()}, {});
  EXPECT_EQ(run.status, 0);
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  // The old line is read on its own because it has no stamp and lines_of would mark it as
  // malformed. The rdbuf copy below then carries on from the second line.
  EXPECT_EQ(first, "earlier run");
  std::stringstream rest;
  rest << in.rdbuf();
  EXPECT_EQ(lines_of(rest.str()), kAtInfo);
  EXPECT_EQ(lines_of(run.err), kAtInfo);
}

TEST_F(LogOutput, NewFileIsPrivate) {
  const fs::path file = dir_ / "new.log";
  const ProbeRun run = run_probe({"init", file.string()}, {});
  EXPECT_EQ(run.status, 0);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogOutput, UnopenableFileIsReportedAndLoggingGoesOn) {
  const fs::path missing = dir_ / "no-such-dir" / "app.log";
  const fs::path fifo = dir_ / "fifo";
  // Opening a FIFO for writing with no reader fails with this error only in non-blocking mode. A
  // blocking open would hang the probe, and read_all along with it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {missing, "No such file or directory"},
      {dir_, "Is a directory"},
      {fifo, "No such device or address"},  // no reader; must not hang
  };
  for (const auto& c : cases) {
    const ProbeRun run = run_probe({"init", c.path.string()}, {});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected = kAtInfo;
    // The report comes first because the file is opened during init, before the probe's first
    // record. The exit status of 0 and the full sample set after it show that stderr logging
    // carried on.
    expected.insert(expected.begin(),
                    std::format("ERROR app_lib::common::log] Could not open log file {}: {}", c.path.string(), c.reason));
    EXPECT_EQ(lines_of(run.err), expected);
  }
}

TEST_F(LogOutput, AttachAndDetachFile) {
  const fs::path file = dir_ / "later.log";
  const ProbeRun run = run_probe({"attach", file.string()}, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lines_of(run.err), (std::vector<std::string>{"INFO  app_lib::probe] stderr only",
                                                         "INFO  app_lib::probe] both",
                                                         "INFO  app_lib::probe] stderr again"}));
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(lines_of(content.str()), std::vector<std::string>{"INFO  app_lib::probe] both"});
}

// A run that logs without end keeps at most the file and two rotated ones,
// each near its limit, all private; a huge argument shows capped, escaped.
TEST_F(LogOutput, FileIsRotatedBySize) {
  const fs::path file = dir_ / "app.log";
  // The last lines are 159 bytes each with stamp and newline, so 2000 lines come to roughly 300
  // KB. That is far more than three files of 16 KiB hold, so older output must have been
  // discarded.
  const ProbeRun run = run_probe({"flood", file.string(), "2000"}, {});
  EXPECT_EQ(run.status, 0);
  const std::vector<fs::path> kept = {file, dir_ / "app.1.log", dir_ / "app.2.log"};
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_NE(std::ranges::find(kept, entry.path()), kept.end()) << entry.path();
  }
  // Together with the lookup in the loop, the count proves the directory holds exactly these three
  // names: no extra file and none missing.
  EXPECT_EQ(files, kept.size());
  for (const auto& path : kept) {
    EXPECT_LE(fs::file_size(path), 16u * 1024) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  std::stringstream newest;
  newest << std::ifstream(file).rdbuf();
  // The newest records are in the file with the plain name; the numbered ones are older.
  const auto lines = lines_of(newest.str());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO  app_lib::probe] line 1999 " + std::string(100, 'y'));

  // The capped record itself, escaped.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // With zero lines the huge argument is the only record, in a fresh directory where no rotation
  // can have pushed it away.
  EXPECT_EQ(run_probe({"flood", file.string(), "0"}, {}).status, 0);
  std::stringstream only;
  only << std::ifstream(file).rdbuf();
  // The argument is "a", an escape character and 1048576 x's, 1048578 bytes in all. The cap keeps
  // 200 characters: those first two and 198 x's. Escaping comes after the cap, so \x1b takes up
  // one character of it, not four.
  EXPECT_EQ(lines_of(only.str()),
            std::vector<std::string>{
              "INFO  app_lib::probe] argument a\\x1b" + std::string(198, 'x') + "… (1048578 bytes)"});
}

}  // namespace
