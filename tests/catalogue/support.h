#pragma once
// Shared pieces of the catalogue tests: a configuration pointing every host
// at loopback with the waits shortened, and running one coroutine to its end.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "catalogue/config.h"
#include "runtime/runtime.h"

namespace catalogue_test {

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<app_lib::catalogue::Clock::time_point> now =
      std::make_shared<app_lib::catalogue::Clock::time_point>(app_lib::catalogue::Clock::now());
  void advance(std::chrono::seconds by) const { *now += by; }
};

inline app_lib::catalogue::CatalogueConfig loopback_config(const std::string& base, const ManualClock& clock = {}) {
  app_lib::catalogue::CatalogueConfig config;
  config.openai_base = base;
  config.anthropic_base = base;
  config.groq_base = base;
  config.openrouter_base = base;
  config.ollama_default = base;
  config.direct = true;
  config.ollama_backoff = std::chrono::milliseconds(1);
  config.cli_search_path = "/nonexistent";
  config.now = [now = clock.now] { return *now; };
  return config;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  return runtime.block_on(std::move(task));
}

}  // namespace catalogue_test
