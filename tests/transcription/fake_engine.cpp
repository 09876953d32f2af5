/*
 * Supplies a speech engine that needs no model. make_fake checks the provider, prepares the
 * folder, acts on special model names and then builds a FakeEngine, whose transcribe takes its
 * instruction from the first sample. worker_engines hands out the same factory as fake_engines.
 * Both sleeps block the calling thread instead of suspending the coroutine.
 */
#include "fake_engine.h"
#include "worker_engines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <format>
#include <thread>

namespace transcription_test {
namespace {

namespace asio = boost::asio;
using app_lib::confidential::speech_worker::Engine;
using app_lib::confidential::speech_worker::EngineOutput;

// Reads errno, so it must run before another call can change it.
std::string outcome(int rc) { return rc >= 0 ? std::string("ok") : std::string(strerrorname_np(errno)); }

// Tries one operation after another and reports each as "ok" or an errno name, such as
// "socket=EPERM". The created file and directory stay behind, so a second successful probe of the
// same folder reports mkdir=EEXIST.
std::string probe_sandbox(const std::string& model_dir) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string result = "socket=" + outcome(sock);
  if (sock >= 0) ::close(sock);
  const std::string file = model_dir + "/probe-created";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  result += " create=" + outcome(fd);
  if (fd >= 0) ::close(fd);
  result += " mkdir=" + outcome(::mkdir((model_dir + "/probe-dir").c_str(), 0700));
  const pid_t child = ::fork();
  // _exit keeps the child from running exit handlers or flushing stdio buffers copied from the
  // parent.
  if (child == 0) ::_exit(0);
  result += " fork=" + outcome(child);
  if (child > 0) ::waitpid(child, nullptr, 0);
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  // execve returns only on failure. If it were permitted, the process would be replaced and no
  // reply would follow.
  result += " exec=" + outcome(::execve("/bin/true", argv, environ));
  const int readable = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  result += " read=" + outcome(readable);
  if (readable >= 0) ::close(readable);
  return result;
}

class FakeEngine final : public Engine {
 public:
  FakeEngine(bool whisper, std::string model_dir) : whisper_(whisper), model_dir_(std::move(model_dir)) {}

  // Audio and language are taken by value, so the coroutine frame owns them while it runs.
  asio::awaitable<std::expected<EngineOutput, std::string>> transcribe(std::vector<float> audio,
                                                                      std::optional<std::string> language) override {
    EngineOutput out;
    if (whisper_) {
      out.confidence = 0.5f;
      // At 16000 samples per second, 239999 samples are partial and 240000, exactly 15 s, are not.
      out.is_partial = static_cast<double>(audio.size()) / 16000.0 < 15.0;
    }
    const int op = audio.empty() ? 0 : static_cast<int>(audio[0]);
    // Only a whole number counts as an instruction: 2.5 truncates to 2, which differs from 2.5, so
    // the request is echoed. Op{0} matches no case and reaches the default.
    const bool marked = !audio.empty() && audio[0] == static_cast<float>(op);
    switch (marked ? static_cast<Op>(op) : Op{0}) {
      case Op::fail:
        co_return std::unexpected(std::string("Fake engine failure"));
      case Op::sleep:
        std::this_thread::sleep_for(std::chrono::duration<double>(audio.size() > 1 ? audio[1] : 1.0f));
        break;
      case Op::die:
        // _Exit ends the process at once, without destructors or exit handlers.
        std::_Exit(3);
      case Op::unicode:
        out.text = kUnicodeText;
        co_return out;
      case Op::blank:
        out.text = " \t  ";
        co_return out;
      case Op::probe:
        out.text = probe_sandbox(model_dir_);
        co_return out;
      case Op::confidence:
        // Replaces the Whisper value, and sets one under "parakeet" as well; the echo text still
        // follows.
        out.confidence = audio.size() > 1 ? audio[1] : 0.0f;
        break;
      case Op::language:
        out.text = language.value_or("(none)");
        co_return out;
      case Op::word:
        // The second sample is truncated, so 7.9 gives "w7", with two spaces on each side.
        out.text = std::format("  w{}  ", audio.size() > 1 ? static_cast<int>(audio[1]) : 0);
        co_return out;
      default:
        break;
    }
    double sum = 0.0;
    // The sum includes the instruction sample: {3, 0.5} sleeps half a second, then gives "n=2
    // sum=3.500".
    for (const float s : audio) sum += s;
    out.text = std::format("n={} sum={:.3f}", audio.size(), sum);
    co_return out;
  }

 private:
  bool whisper_;
  std::string model_dir_;
};

// The parameters are references, so the caller must keep the arguments alive until the coroutine
// finishes.
asio::awaitable<std::expected<std::unique_ptr<Engine>, std::string>> make_fake(const std::string& provider,
                                                                               const std::string& model,
                                                                               const std::filesystem::path& dir) {
  const bool whisper = provider == "localWhisper";
  if (!whisper && provider != "parakeet") co_return std::unexpected(std::string("Unsupported speech worker"));
  if (!whisper) {
    std::error_code ec;
    // Runs before the model name is looked at, so even "missing" leaves the folder behind. A
    // folder that already exists is no error.
    std::filesystem::create_directories(dir / "parakeet", ec);
    if (ec) co_return std::unexpected(std::string("Cannot initialize Parakeet"));
  }
  if (model == "slow-load") std::this_thread::sleep_for(std::chrono::seconds(10));
  if (model == "missing") co_return std::unexpected(app_lib::confidential::speech_worker::load_failure_text(model));
  co_return std::make_unique<FakeEngine>(whisper, dir.string());
}

}  // namespace

app_lib::confidential::speech_worker::EngineFactory fake_engines() { return &make_fake; }

app_lib::confidential::speech_worker::EngineFactory worker_engines() { return fake_engines(); }

}  // namespace transcription_test
