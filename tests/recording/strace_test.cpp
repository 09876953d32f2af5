// Nothing of a session is written anywhere: a whole session (three phrases
// from the simulated microphone, the protected speech worker with the fake
// engine, stop and finalisation) runs in a child copy of this executable
// under strace, and every file the application creates, renames or opens for
// writing while the session runs must be the notebook or lie in the
// application's data folder. The speech worker opens nothing for writing at
// all, from its first instruction to its exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/support.h"
#include "session_audio.h"
#include "support.h"
#include "transcription/support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWavVariable = "FENNELSTOW_TRACED_SESSION_WAV";
// Paths the traced session touches with access(2) so that the trace shows
// where the session begins and ends; they do not exist.
constexpr const char* kBeginMarker = "/nonexistent-fennelstow-trace/session-begins";
constexpr const char* kEndMarker = "/nonexistent-fennelstow-trace/session-ends";

// ---------------------------------------------------------------- traced side

class TracedSession : public recording_test::Session {
 protected:
  recording_test::SimConfig devices() override {
    recording_test::SimConfig config = recording_test::basic_devices();
    if (const char* wav = std::getenv(kWavVariable)) {
      config.devices[0].signal.kind = app_lib::audio::host::SimSignal::Kind::wav;
      config.devices[0].signal.wav = wav;
      config.devices[0].signal.at_end = app_lib::audio::host::SimSignal::End::stop;
      config.devices[0].pacing = app_lib::audio::host::SimPacing::real_time;
    }
    return config;
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : app_.backend().events()) n += e.name == name;
    return n;
  }
};

// Only ever run by the test below, inside strace.
TEST_F(TracedSession, DISABLED_WholeSession) {
  ASSERT_NE(std::getenv(kWavVariable), nullptr);
  std::printf("traced-session data-dir=%s\n", app_.data_dir().c_str());
  std::printf("traced-session notebook=%s\n",
              (app_.dir() / "notebook" / app_lib::database::kNotebookFileName).c_str());
  std::fflush(stdout);
  (void)::access(kBeginMarker, F_OK);
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", recording_test::mic_only("Traced")).has_value());
  ASSERT_TRUE(pipeline_test::wait_until([&] { return count("session-progress") >= 3; }));
  auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  ASSERT_TRUE(pipeline_test::wait_until([] { return transcription_test::live_children().empty(); }));
  (void)::access(kEndMarker, F_OK);
  auto finalized = app_lib::confidential::last_finalized_session();
  ASSERT_TRUE(finalized.has_value());
  EXPECT_EQ(finalized->second.segment_count, 3u);
  std::printf("traced-session finished\n");
}

// ---------------------------------------------------------------- the trace

// One system call, reassembled when strace split it around another thread's.
struct Call {
  pid_t tid = 0;
  std::string name;
  std::string text;  // the whole line after the tid
};

std::vector<Call> read_trace(const fs::path& file) {
  std::vector<Call> calls;
  std::map<pid_t, std::string> unfinished;
  std::istringstream in(app_test::read_file(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    pid_t tid = 0;
    if (!(fields >> tid)) continue;
    std::string rest;
    std::getline(fields, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.starts_with("+++") || rest.starts_with("---")) continue;  // exits and signals
    if (const auto cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[tid] = rest.substr(0, cut);
      continue;
    }
    if (rest.starts_with("<... ")) {
      const auto resumed = rest.find(" resumed>");
      if (resumed == std::string::npos) continue;
      rest = unfinished[tid] + rest.substr(resumed + 9);
      unfinished.erase(tid);
    }
    const auto paren = rest.find('(');
    if (paren == std::string::npos) continue;
    calls.push_back({tid, rest.substr(0, paren), rest});
  }
  return calls;
}

// The first quoted argument.
std::string first_path(const std::string& text) {
  const auto open = text.find('"');
  if (open == std::string::npos) return {};
  const auto close = text.find('"', open + 1);
  return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

// The last quoted argument (the new name of a rename or link).
std::string last_path(const std::string& text) {
  const auto close = text.rfind('"');
  if (close == std::string::npos || close == 0) return {};
  const auto open = text.rfind('"', close - 1);
  return open == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

// Paths a call creates, changes or opens for writing; empty for a read.
std::vector<std::string> written_paths(const Call& call) {
  static const std::set<std::string> opens = {"open", "openat", "openat2"};
  static const std::set<std::string> creates = {"creat", "mkdir", "mkdirat", "mknod", "mknodat", "truncate",
                                                "unlink", "unlinkat", "rmdir"};
  static const std::set<std::string> moves = {"rename", "renameat", "renameat2", "link", "linkat", "symlink",
                                              "symlinkat"};
  if (opens.contains(call.name)) {
    const bool writes = call.text.find("O_WRONLY") != std::string::npos ||
                        call.text.find("O_RDWR") != std::string::npos ||
                        call.text.find("O_CREAT") != std::string::npos ||
                        call.text.find("O_TRUNC") != std::string::npos ||
                        call.text.find("O_TMPFILE") != std::string::npos;
    return writes ? std::vector<std::string>{first_path(call.text)} : std::vector<std::string>{};
  }
  if (creates.contains(call.name)) return {first_path(call.text)};
  if (moves.contains(call.name)) return {first_path(call.text), last_path(call.text)};
  return {};
}

bool within(const std::string& path, const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  return path == dir.string() || path.starts_with(prefix);
}

// Writes the session may make besides the notebook and the data folder.
bool harmless(const std::string& path) {
  // The null device: the worker's spawn points the child's standard error
  // at it, and a CPU probe of the speech runtime libraries opens it at
  // start-up; nothing written there is kept. Relative paths (an *at call on
  // a directory descriptor) are never allowed: they cannot be placed.
  return path == "/dev/null";
}

// In sanitizer builds the leak checker cannot stop the threads of a process
// that strace holds, and would fail its exit status: the traced run goes
// without it, this process keeps it. Harmless in normal builds.
std::string traced_sanitizer_options() {
  const char* own = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + (own != nullptr ? std::string(own) + ":" : std::string()) + "detect_leaks=0";
}

TEST(SessionUnderStrace, WritesOnlyTheNotebookAndTheDataFolderAndTheWorkerNothing) {
  const std::string strace = audio_host_test::find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  if (!pipeline_test::have_speech_tools()) GTEST_SKIP() << "espeak-ng or sox is not available";
  app_test::TempDir dir;
  // Some environments forbid ptrace (containers without the capability, a
  // strict Yama scope); nothing can be traced there.
  const auto probe = audio_host_test::run_program({strace, "-o", (dir / "probe.txt").string(), "true"}, {});
  if (probe.status != 0) GTEST_SKIP() << "strace cannot trace a child here (ptrace refused)";

  const auto wav = recording_test::three_phrase_wav(dir.path(), 48000);
  ASSERT_TRUE(wav.has_value());
  const fs::path trace = dir / "trace.txt";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto ran = audio_host_test::run_program(
      {strace, "-f", "-qq", "-s", "4096", "-o", trace.string(), "-e",
       "trace=open,openat,openat2,creat,mkdir,mkdirat,mknod,mknodat,truncate,unlink,unlinkat,rmdir,rename,renameat,"
       "renameat2,link,linkat,symlink,symlinkat,access,faccessat,faccessat2,clone,clone3,fork,vfork,execve",
       self, "--gtest_filter=TracedSession.DISABLED_WholeSession", "--gtest_also_run_disabled_tests"},
      {std::string(kWavVariable) + "=" + wav->string(), traced_sanitizer_options()});
  ASSERT_EQ(ran.status, 0) << ran.out;
  ASSERT_NE(ran.out.find("traced-session finished"), std::string::npos) << ran.out;
  fs::path data_dir, notebook;
  {
    std::istringstream out(ran.out);
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("traced-session data-dir=")) data_dir = line.substr(24);
      if (line.starts_with("traced-session notebook=")) notebook = line.substr(24);
    }
  }
  ASSERT_FALSE(data_dir.empty());
  ASSERT_FALSE(notebook.empty());

  const std::vector<Call> calls = read_trace(trace);
  ASSERT_FALSE(calls.empty());
  // Threads belong to the process that cloned them; a clone without
  // CLONE_THREAD (posix_spawn's included) starts a process of its own. A
  // new thread can show up in the trace before its clone returns, so the
  // family tree is read first.
  const pid_t root = calls.front().tid;
  std::map<pid_t, std::pair<pid_t, bool>> cloned;  // child -> (cloning thread, is a thread)
  for (const Call& call : calls) {
    if (call.name != "clone" && call.name != "clone3" && call.name != "fork" && call.name != "vfork") continue;
    const auto equals = call.text.rfind(") = ");
    if (equals == std::string::npos) continue;
    const pid_t child = static_cast<pid_t>(std::atol(call.text.c_str() + equals + 4));
    if (child > 0) cloned[child] = {call.tid, call.text.find("CLONE_THREAD") != std::string::npos};
  }
  auto process_of = [&](pid_t tid) {
    for (int depth = 0; depth < 1000; ++depth) {
      auto it = cloned.find(tid);
      if (it == cloned.end() || !it->second.second) return tid;
      tid = it->second.first;
    }
    return tid;
  };

  // The worker's process counts from its exec on: before that it is the
  // application's spawn preparing the child.
  std::set<pid_t> workers;
  bool in_session = false, session_seen = false;
  std::vector<std::string> app_writes, worker_writes;
  for (const Call& call : calls) {
    const pid_t process = process_of(call.tid);
    if (call.name == "execve" && call.text.find("--confidential-transcription-worker") != std::string::npos) {
      workers.insert(process);
      continue;
    }
    if (call.text.find(kBeginMarker) != std::string::npos) in_session = session_seen = true;
    if (call.text.find(kEndMarker) != std::string::npos) in_session = false;
    for (const std::string& raw : written_paths(call)) {
      const std::string path = fs::path(raw).lexically_normal().string();
      if (workers.contains(process)) {
        worker_writes.push_back(std::to_string(call.tid) + " " + call.text);
      } else if (in_session) {
        // The notebook's own journal files sit beside it under its name.
        const bool notebook_file = path.starts_with(notebook.string());
        if (!notebook_file && !within(path, data_dir) && !harmless(path)) {
          app_writes.push_back(std::to_string(call.tid) + " " + call.text);
        }
      }
    }
  }
  ASSERT_NE(root, 0);
  ASSERT_TRUE(session_seen);
  EXPECT_EQ(workers.size(), 1u) << "speech worker processes seen in the trace";
  // Its threads (the parent watch at least) count as the worker too.
  std::size_t worker_threads = 0;
  for (const auto& [child, from] : cloned) worker_threads += from.second && workers.contains(process_of(child));
  EXPECT_GE(worker_threads, 1u);
  EXPECT_TRUE(worker_writes.empty()) << "the speech worker wrote:\n" << testing::PrintToString(worker_writes);
  EXPECT_TRUE(app_writes.empty()) << "the application wrote outside the notebook and its data folder:\n"
                                  << testing::PrintToString(app_writes);
}

}  // namespace
