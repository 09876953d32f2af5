/*
 * Runs a speech recognition worker that talks over standard input and output, one line per
 * message. worker_main drives run on a single-threaded runtime; run checks the arguments,
 * restricts the process, loads one engine and then writes either a ready line or an error line.
 * After that serve reads a request, transcribes it and writes the response before reading the
 * next, until input ends. The restriction has to come before the engine is built. Buffers that
 * carried requests or recognised text are wiped as they are given up.
 */
#include "confidential/speech_worker.h"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "audio/transcription/protocol.h"
#include "confidential_security/locked_bytes.h"
#include "confidential_security/worker_restriction.h"
#include "parakeet_engine/parakeet_engine.h"
#include "runtime/runtime.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::confidential::speech_worker {
namespace {

namespace asio = boost::asio;
namespace protocol = audio::transcription::protocol;
using confidential_security::LockedBytes;

// The first output line is either this text or the prefix below followed by the reason the start
// failed.
constexpr std::string_view kReady = "confidential-worker-ready-v1";
constexpr std::string_view kErrorPrefix = "confidential-worker-error-v1:";
constexpr std::size_t kMaxLine = 16'777'216;  // line feed included

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A fresh Parakeet engine of this process with one model loaded.
class ParakeetWorkerEngine final : public Engine {
 public:
  explicit ParakeetWorkerEngine(std::shared_ptr<parakeet_engine::ParakeetEngine> engine) : engine_(std::move(engine)) {}
  // The language argument is ignored here, and the result carries neither a confidence nor a
  // partial mark.
  asio::awaitable<std::expected<EngineOutput, std::string>> transcribe(std::vector<float> audio,
                                                                      std::optional<std::string>) override {
    auto text = co_await engine_->transcribe_audio(std::move(audio));
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return EngineOutput{std::move(*text), std::nullopt, false};
  }

 private:
  std::shared_ptr<parakeet_engine::ParakeetEngine> engine_;
};

// A fresh Whisper engine of this process with one model loaded, on the CPU.
class WhisperWorkerEngine final : public Engine {
 public:
  explicit WhisperWorkerEngine(whisper_engine::WhisperEngine engine) : engine_(std::move(engine)) {}
  // The recognition call is synchronous, so it occupies the worker's only thread until the text is
  // ready.
  asio::awaitable<std::expected<EngineOutput, std::string>> transcribe(std::vector<float> audio,
                                                                      std::optional<std::string> language) override {
    auto result = engine_.transcribe_audio_with_confidence(std::move(audio), std::move(language));
    if (!result) co_return std::unexpected(std::move(result).error());
    co_return EngineOutput{std::move(result->text), result->confidence, result->short_audio};
  }

 private:
  whisper_engine::WhisperEngine engine_;
};

// The engines' own error texts stay inside: only the fixed texts leave, so
// a failure never carries a path or a library message.
asio::awaitable<std::expected<std::unique_ptr<Engine>, std::string>> make_production_engine(
    const std::string& provider, const std::string& model, const std::filesystem::path& dir) {
  // The provider name must match exactly; anything else falls through to the unsupported error.
  // Each branch replaces the engine's error with a text of its own.
  if (provider == "parakeet") {
    auto engine = parakeet_engine::ParakeetEngine::new_with_models_dir(dir);
    if (!engine) co_return fail("Cannot initialize Parakeet");
    if (!(*engine)->discover_models()) co_return fail("Cannot find speech model");
    if (!co_await (*engine)->load_model(model)) co_return std::unexpected(load_failure_text(model));
    co_return std::make_unique<ParakeetWorkerEngine>(std::move(*engine));
  }
  if (provider == "localWhisper") {
    whisper_engine::prepare_process();
    whisper_engine::EngineOptions options;
    options.cpu_only = true;
    auto engine = whisper_engine::WhisperEngine::new_with_models_dir(dir, options);
    if (!engine) co_return fail("Cannot initialize Whisper");
    engine->discover_models();
    if (!engine->load_model(model)) co_return std::unexpected(load_failure_text(model));
    co_return std::make_unique<WhisperWorkerEngine>(std::move(*engine));
  }
  co_return fail("Unsupported speech worker");
}

// The arguments are provider, model and models directory, in that order; the count is checked
// before they are indexed. Restriction precedes the factory, so engine setup and model loading
// already run under it, and a failed restriction means no engine is created.
asio::awaitable<std::expected<std::unique_ptr<Engine>, std::string>> start(const std::vector<std::string>& args,
                                                                           const EngineFactory& factory) {
  if (args.size() != 3) co_return fail("Invalid speech worker arguments");
  if (auto restricted = confidential_security::restrict_worker(); !restricted) {
    co_return std::unexpected(restricted.error());
  }
  // make_production_engine takes its parameters by reference, and a coroutine does not copy those.
  // `args` and the temporary path both live until this awaited expression ends, so the call must
  // not be stored and awaited later.
  co_return co_await factory(args[0], args[1], std::filesystem::path(args[2]));
}

// Standard output is written with plain blocking writes: the worker answers
// one request at a time and has nothing else to do meanwhile.
bool write_all(std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data: if 4 of 10 bytes go out, the next round sends the
    // remaining 6. An interrupted call is retried, while a result of 0 counts as failure, so the
    // loop cannot spin without progress.
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void discard(std::string& text) noexcept {
  // Covers the capacity rather than the size, since a string that was shortened can still hold old
  // characters past its end.
  confidential_security::wipe(text.data(), text.capacity());
  std::string().swap(text);
}

std::expected<void, std::string> respond(protocol::Response response) {
  std::string line;
  try {
    // An exception from the encoder becomes a fixed text, so its own message is not passed on.
    line = protocol::encode_response(response);
  } catch (...) {
    return fail("Invalid speech output");
  }
  discard(response.text);
  line.push_back('\n');
  const bool written = write_all(line);
  // Wiped before the write result is examined, so a failed write clears the line as well.
  discard(line);
  if (!written) return fail("Cannot write speech output");
  return {};
}

// Reads standard input one line at a time, asynchronously where the
// descriptor can be polled (a pipe) and by blocking reads otherwise.
class LineReader {
 public:
  explicit LineReader(asio::any_io_executor ex) : stream_(ex) {
    boost::system::error_code ec;
    // The stream closes the descriptor it owns, so it gets a duplicate and standard input itself
    // stays open for the blocking path.
    const int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) {
      stream_.assign(fd, ec);
      async_ = !ec;
      // When assign fails the stream has not taken ownership, so the duplicate is closed here.
      // async_ stays false, and next() then uses blocking reads.
      if (ec) ::close(fd);
    }
  }
  ~LineReader() { discard(pending_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Empty optional: end of input. Error: a read failure.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() {
    std::string line;
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        line.append(pending_, 0, lf + 1);
        pending_.erase(0, lf + 1);
        co_return std::optional<std::string>(std::move(line));
      }
      // Stops collecting once the limit is passed without a line feed, which bounds memory. The
      // oversized line is returned as it is, and serve refuses it by its size.
      if (line.size() + pending_.size() > kMaxLine) {
        line.append(pending_);
        discard(pending_);
        co_return std::optional<std::string>(std::move(line));
      }
      line.append(pending_);
      pending_.clear();
      char chunk[8192];
      std::size_t n = 0;
      if (async_) {
        boost::system::error_code ec;
        n = co_await stream_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
          // Maps end of file to the zero that a blocking read reports, so both paths share the
          // handling below.
          n = 0;
        } else if (ec) {
          discard(line);
          co_return fail("Cannot read speech input");
        }
      } else {
        ssize_t r;
        do r = ::read(STDIN_FILENO, chunk, sizeof chunk);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
          discard(line);
          co_return fail("Cannot read speech input");
        }
        n = static_cast<std::size_t>(r);
      }
      if (n == 0) {
        if (line.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::move(line));  // no line feed: refused by the caller
      }
      pending_.append(chunk, n);
      // The stack buffer is cleared as soon as its bytes have been copied.
      confidential_security::wipe(chunk, n);
    }
  }

 private:
  asio::posix::stream_descriptor stream_;
  bool async_ = false;
  std::string pending_;
};

// A request that cannot be decoded, or that the engine fails on, is answered with an error and the
// loop goes on. A read failure, a bad line size, a locking failure or a failed response ends the
// worker.
asio::awaitable<std::expected<void, std::string>> serve(std::unique_ptr<Engine> engine) {
  LineReader reader(co_await asio::this_coro::executor);
  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return std::unexpected(next.error());
    if (!next->has_value()) {
      engine.reset();  // releases the model
      co_return std::expected<void, std::string>{};
    }
    std::string line = std::move(**next);
    // back() needs a non-empty string, which next() guarantees: it reports plain end of input as
    // an empty optional. The size is tested again because a line feed found in the last chunk can
    // complete a line that is already over the limit.
    if (line.size() > kMaxLine || line.back() != '\n') {
      discard(line);
      co_return fail("Invalid speech input size");
    }
    auto locked = LockedBytes::create(line);
    discard(line);
    if (!locked) co_return std::unexpected(locked.error());

    protocol::Response response;
    if (auto request = protocol::decode_request(locked->view())) {
      auto output = co_await engine->transcribe(std::move(request->audio), std::move(request->language));
      if (output) {
        response.text = std::move(output->text);
        response.confidence = output->confidence;
        response.is_partial = output->is_partial;
        // A short string stores its characters inline, and moving from it may leave them behind,
        // so the source is wiped too.
        discard(output->text);
      } else {
        response.error = std::move(output).error();
      }
    } else {
      response.error = "Invalid speech input";
    }
    { LockedBytes released = std::move(*locked); }
    // The locked request has just been released, so it is not kept while a blocking write waits
    // for the reader.
    if (auto sent = respond(std::move(response)); !sent) co_return std::unexpected(sent.error());
  }
}

}  // namespace

// For a model named "base" this gives "Cannot load speech model 'base' in protected worker"; the
// name is the only variable part.
std::string load_failure_text(const std::string& model) {
  return "Cannot load speech model '" + model + "' in protected worker";
}

EngineFactory production_engines() { return &make_production_engine; }

asio::awaitable<std::expected<void, std::string>> run(std::vector<std::string> args) {
  co_return co_await run(std::move(args), production_engines());
}

asio::awaitable<std::expected<void, std::string>> run(std::vector<std::string> args, EngineFactory factory) {
  auto engine = co_await start(args, factory);
  if (!engine) {
    // The write result is ignored because the start has already failed and that error is returned
    // either way.
    const std::string line = std::string(kErrorPrefix) + engine.error() + "\n";
    (void)write_all(line);
    co_return std::unexpected(engine.error());
  }
  if (!write_all(std::string(kReady) + "\n")) {
    engine->reset();
    co_return fail("Cannot open worker output");
  }
  co_return co_await serve(std::move(*engine));
}

namespace {

// Returns 0 after a normal end of input and 101 if the runtime cannot be built. An error or
// exception from the loop leaves through _Exit(1), which ends the process without running
// destructors or atexit handlers.
template <class Loop>
int drive_worker(Loop loop) {
  // Single-threaded: the worker's sandbox covers only threads started after
  // it, so nothing may start one before the loop restricts the process.
  std::optional<runtime::Runtime> rt;
  // The optional lets construction happen inside the try block while the runtime outlives it.
  try {
    rt.emplace(runtime::Runtime::current_thread());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker runtime could not be built: %s\n", e.what());
    return 101;
  }
  try {
    if (!rt->block_on(loop())) std::_Exit(1);
  } catch (...) {
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

int worker_main(std::vector<std::string> args) {
  // The lambda moves from the captured arguments, so it can be called only once, as drive_worker
  // does. Capturing by reference works because block_on finishes before this function returns.
  return drive_worker([&] { return run(std::move(args)); });
}

int worker_main(std::vector<std::string> args, EngineFactory factory) {
  return drive_worker([&] { return run(std::move(args), std::move(factory)); });
}

}  // namespace app_lib::confidential::speech_worker
