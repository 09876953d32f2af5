// The real worker process (this executable in worker mode, with the fake
// engine) under the real sandbox, spoken to over raw pipes: handshake lines,
// responses, limits and exit statuses.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "audio/transcription/protocol.h"
#include "fake_engine.h"
#include "support.h"

namespace {

using transcription_test::RawWorker;
using transcription_test::TempDir;
namespace protocol = app_lib::audio::transcription::protocol;

// Each test that expects a working session asserts this line before it writes, so a worker that
// failed to start stops the test at once, with the line it sent instead shown in the failure.
constexpr std::string_view kReady = "confidential-worker-ready-v1";

// Adds the line feed that completes a request. Without it the worker gives no answer and exits
// with 1, as EndsOnARequestWithoutItsLineFeed checks.
std::string request(std::vector<float> audio, std::optional<std::string> language = std::nullopt) {
  return protocol::encode_request(audio, language) + "\n";
}

TEST(WorkerProcess, StartUpFailuresAnswerOneErrorLineAndExitOne) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Three arguments are needed: engine, model and directory, so two, four and none fail the count
  // check. Engine names are case-sensitive, which is why "Parakeet" is refused. The last case
  // passes both checks and fails only when the engine loads the model.
  const Case cases[] = {
      {{"parakeet", "m"}, "confidential-worker-error-v1:Invalid speech worker arguments"},
      {{"parakeet", "m", d, "extra"}, "confidential-worker-error-v1:Invalid speech worker arguments"},
      {{}, "confidential-worker-error-v1:Invalid speech worker arguments"},
      {{"Parakeet", "m", d}, "confidential-worker-error-v1:Unsupported speech worker"},
      {{"whisper", "m", d}, "confidential-worker-error-v1:Unsupported speech worker"},
      {{"localWhisper", "missing", d}, "confidential-worker-error-v1:Cannot load speech model 'missing' in protected worker"},
  };
  for (const auto& c : cases) {
    RawWorker worker(c.args);
    // Comparing all the remaining output, not just one line, also proves that no ready line came
    // before or after the error.
    EXPECT_EQ(worker.read_rest(), c.line + "\n");
    EXPECT_EQ(worker.exit_code(), 1);
  }
}

TEST(WorkerProcess, SandboxRefusesTheParakeetFolderItWouldCreate) {
  TempDir dir;
  // The parakeet subfolder is left out on purpose. The other Parakeet sessions create it before
  // they start the worker, because the worker cannot do so under the sandbox.
  RawWorker worker({"parakeet", "model", dir.path().string()});
  EXPECT_EQ(worker.read_rest(), "confidential-worker-error-v1:Cannot initialize Parakeet\n");
  EXPECT_EQ(worker.exit_code(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "parakeet"));
}

TEST(WorkerProcess, SandboxDeniesNetworkWritesForkAndExec) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "parakeet");
  RawWorker worker({"parakeet", "model", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  // The single sample is a command: its value selects the probe in the fake engine, which reports
  // its attempts in the response text.
  ASSERT_TRUE(worker.write(request({static_cast<float>(transcription_test::Op::probe)})));
  auto line = worker.read_line();
  ASSERT_TRUE(line);
  auto response = protocol::decode_response(*line);
  ASSERT_TRUE(response);
  const std::string& text = response->text;
  // Looking for the absence of "=ok" keeps the check independent of how a refusal is worded. The
  // read=ok check below shows that the probe did run and reports in this form.
  for (const char* denied : {"socket=ok", "create=ok", "mkdir=ok", "fork=ok", "exec=ok"}) {
    EXPECT_EQ(text.find(denied), std::string::npos) << text;
  }
  EXPECT_NE(text.find("read=ok"), std::string::npos) << text;
  // Looked up from the unsandboxed side, so the result does not rest on the worker's own report
  // alone.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "probe-created"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "probe-dir"));
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(WorkerProcess, EndOfInputRightAfterReadyExitsZeroSilently) {
  TempDir dir;
  RawWorker worker({"localWhisper", "tiny", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  // Input that ends between two requests is a normal close with status 0; input that ends inside a
  // line gives status 1.
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(WorkerProcess, AnswersEachLineInOrderAndSurvivesBadInput) {
  TempDir dir;
  RawWorker worker({"localWhisper", "tiny", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  const std::string invalid = R"({"text":"","confidence":null,"is_partial":false,"error":"Invalid speech input"})";
  struct Case {
    std::string line;  // without its line feed
    std::string response;
  };
  // The first eight lines fail to decode, among them a repeated key, a leading zero and 1e39,
  // which is beyond the largest float (about 3.4e38). A null language counts as none, and unknown
  // keys are skipped. A first sample of 9, 2, 8 or 5 selects an engine behaviour: [8,0.75] answers
  // with confidence 0.75. The raw string delimiter j is needed because the text "(none)" contains
  // the sequence that would otherwise end the literal.
  const Case cases[] = {
      {"{}", invalid},
      {"", invalid},
      {R"({"audio":[],"audio":[]})", invalid},
      {R"({"audio":[1,"x"]})", invalid},
      {R"({"audio":[0.25]} x)", invalid},
      {R"({"audio":[01]})", invalid},
      {R"({"audio":[1e39]})", invalid},
      {"\xFF", invalid},
      {R"({"audio":[0.25],"language":null})", R"({"text":"n=1 sum=0.250","confidence":0.5,"is_partial":true,"error":null})"},
      {R"({"audio":[0.25]})", R"({"text":"n=1 sum=0.250","confidence":0.5,"is_partial":true,"error":null})"},
      {R"({"audio":[0.25],"unknown":{"x":[1,2]}})",
       R"({"text":"n=1 sum=0.250","confidence":0.5,"is_partial":true,"error":null})"},
      {R"({"audio":[9],"language":"de"})", R"({"text":"de","confidence":0.5,"is_partial":true,"error":null})"},
      {R"({"audio":[9]})", R"j({"text":"(none)","confidence":0.5,"is_partial":true,"error":null})j"},
      {R"({"audio":[2]})", R"({"text":"","confidence":null,"is_partial":false,"error":"Fake engine failure"})"},
      {R"({"audio":[8,0.75]})", R"({"text":"n=2 sum=8.750","confidence":0.75,"is_partial":true,"error":null})"},
      {R"({"audio":[5]})", "{\"text\":\"Gr\xC3\xBC\xC3\x9F" "e \\\"quoted\\\" \\\\ line\\nfeed \xE2\x9C\x93\","
                           "\"confidence\":0.5,\"is_partial\":true,\"error\":null}"},
  };
  for (const auto& c : cases) {
    // One worker serves all the cases, and each answer is read before the next line is sent. A bad
    // line that ended the worker or left extra output behind would therefore show up in the next
    // case.
    ASSERT_TRUE(worker.write(c.line + "\n"));
    EXPECT_EQ(worker.read_line(), c.response) << c.line;
  }
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(WorkerProcess, WhisperPartialFlagTurnsAtFifteenSeconds) {
  TempDir dir;
  RawWorker worker({"localWhisper", "tiny", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  // 15 s at 16,000 samples per second are 240,000 samples, so 239,999 is the longest audio still
  // answered as partial.
  for (const auto& [samples, partial] : {std::pair{239'999u, true}, std::pair{240'000u, false}}) {
    ASSERT_TRUE(worker.write(request(std::vector<float>(samples, 0.0f))));
    auto response = protocol::decode_response(worker.read_line().value_or(""));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->is_partial, partial) << samples;
  }
}

TEST(WorkerProcess, ParakeetAnswersWithoutConfidenceWhateverTheLanguage) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "parakeet");
  RawWorker worker({"parakeet", "parakeet-tdt-0.6b-v3-int8", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  // "auto-translate" is no language code, yet it gets the same answer as "en". The audio is the
  // one used for Whisper above, so the null confidence and the false partial flag come from the
  // engine kind.
  for (const char* language : {"en", "auto-translate"}) {
    ASSERT_TRUE(worker.write(request({0.25f}, std::string(language))));
    EXPECT_EQ(worker.read_line(), R"({"text":"n=1 sum=0.250","confidence":null,"is_partial":false,"error":null})");
  }
}

TEST(WorkerProcess, ReadsALineOfExactlyTheLimit) {
  TempDir dir;
  RawWorker worker({"localWhisper", "tiny", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  std::string line = R"({"audio":[0.25])";
  // The 15 characters so far, 16,777,199 spaces and the final two bytes make 16,777,216, so the
  // limit includes the line feed. Spaces before the closing brace are legal JSON and leave the
  // request valid.
  line.append(16'777'216 - line.size() - 2, ' ');
  line += "}\n";
  ASSERT_EQ(line.size(), 16'777'216u);
  ASSERT_TRUE(worker.write(line));
  EXPECT_EQ(worker.read_line(), R"({"text":"n=1 sum=0.250","confidence":0.5,"is_partial":true,"error":null})");
  worker.close_stdin();
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(WorkerProcess, EndsOnALineOneByteOverTheLimit) {
  TempDir dir;
  RawWorker worker({"localWhisper", "tiny", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  std::string line = R"({"audio":[0.25])";
  // One space more than in the test above. Unlike a malformed line, which is answered and
  // survived, an overlong one gets no answer and ends the worker with status 1.
  line.append(16'777'217 - line.size() - 2, ' ');
  line += "}\n";
  worker.write(line);  // the worker may stop reading before the end
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.exit_code(), 1);
}

TEST(WorkerProcess, EndsOnARequestWithoutItsLineFeed) {
  TempDir dir;
  RawWorker worker({"localWhisper", "tiny", dir.path().string()});
  ASSERT_EQ(worker.read_line(), kReady);
  ASSERT_TRUE(worker.write(R"({"audio":[0.25]})"));
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.exit_code(), 1);
}

TEST(WorkerProcess, ParentDeathWhileLoadingEndsTheWorkerWithStatusZero) {
  TempDir dir;
  // A helper starts the worker and exits at once; the worker is handed to
  // this process (a subreaper) and must notice that its parent changed.
  auto helper = RawWorker::with_command_line({"--orphan-worker", "localWhisper", "slow-load", dir.path().string()});
  auto pid_line = helper->read_line();
  ASSERT_TRUE(pid_line);
  const pid_t worker_pid = static_cast<pid_t>(std::stol(*pid_line));
  EXPECT_EQ(helper->exit_code(), 0);
  EXPECT_EQ(helper->read_rest(), "");  // no handshake from the worker either
  int status = 0;
  // waitpid accepts only children of the caller. It works here because the orphaned worker was
  // handed to this process; otherwise it would return -1.
  ASSERT_EQ(::waitpid(worker_pid, &status, 0), worker_pid);
  // Tells a regular exit from death by a signal; the exit status below has a meaning only in the
  // first case.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
