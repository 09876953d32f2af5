#pragma once
// The protected speech worker: the application's own executable started in
// worker mode. It locks itself down before touching a model, announces itself
// with the handshake line, then answers one response line per request line on
// standard output until its input ends.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace app_lib::confidential::speech_worker {

// The worker's main loop, given the arguments after the worker flag
// (provider, model, model directory). An error ends the process with status 1.
boost::asio::awaitable<std::expected<void, std::string>> run(std::vector<std::string> args);

}  // namespace app_lib::confidential::speech_worker
