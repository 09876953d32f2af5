#pragma once
// The protected speech worker: the application's own executable started in
// worker mode. It locks itself down before touching a model, loads one
// model, announces itself with the handshake line, then answers one
// response line per request line on standard output until its input ends.
// It logs nothing; its only outputs are the protocol lines and its status.
//
// The engine is chosen by a factory called after the restriction. The
// production factory knows only the real engines ("parakeet",
// "localWhisper"); test executables pass their own.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::confidential::speech_worker {

// What an engine gives for one request.
struct EngineOutput {
  std::string text;
  std::optional<float> confidence;
  bool is_partial = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The error is the engine's display text; it goes back in the response.
  virtual boost::asio::awaitable<std::expected<EngineOutput, std::string>> transcribe(
      std::vector<float> audio, std::optional<std::string> language) = 0;
};

// provider, model, model directory -> the loaded engine, or one of the
// worker's fixed start-up texts ("Unsupported speech worker", "Cannot
// initialize Parakeet", "Cannot find speech model", ...). Never a path or a
// library message.
using EngineFactory = std::function<boost::asio::awaitable<std::expected<std::unique_ptr<Engine>, std::string>>(
    const std::string& provider, const std::string& model, const std::filesystem::path& model_dir)>;

// The real engines only.
EngineFactory production_engines();

// The text every engine-less start-up failure reports for a model.
std::string load_failure_text(const std::string& model);

// The worker's main loop, given the arguments after the worker flag
// (provider, model, model directory). An error ends the process with status 1.
boost::asio::awaitable<std::expected<void, std::string>> run(std::vector<std::string> args);
boost::asio::awaitable<std::expected<void, std::string>> run(std::vector<std::string> args, EngineFactory factory);

// The whole worker process: a current-thread runtime driving run(). Returns
// 0 when the input ended cleanly and 101 when no runtime could be built; ends
// the process with status 1 (no exit handlers) when run() fails.
int worker_main(std::vector<std::string> args);
int worker_main(std::vector<std::string> args, EngineFactory factory);

}  // namespace app_lib::confidential::speech_worker
