#pragma once
// Where the model catalogues ask, and how long they wait. The application
// uses the defaults; only the test harness points the hosts at loopback.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/http_client.h"

namespace app_lib::catalogue {

using Clock = std::chrono::steady_clock;

struct CatalogueConfig {
  // Origins (scheme://host[:port]) the fixed paths are appended to.
  std::string openai_base = "https://api.openai.com";
  std::string anthropic_base = "https://api.anthropic.com";
  std::string groq_base = "https://api.groq.com";
  std::string openrouter_base = "https://openrouter.ai";
  // The local model server when a command names none.
  std::string ollama_default = "http://localhost:11434";

  // Trust anchors instead of the system's, and no proxy of the environment.
  std::optional<std::string> ca_file{};
  bool direct = false;

  std::chrono::milliseconds provider_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds openrouter_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds ollama_overall = std::chrono::seconds(5);
  std::chrono::milliseconds ollama_attempt = std::chrono::seconds(3);
  std::chrono::milliseconds ollama_backoff = std::chrono::milliseconds(300);
  std::chrono::milliseconds metadata_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds pull_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds delete_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds cache_freshness = std::chrono::seconds(300);

  // The list answers are small; a body past this is unusable.
  std::size_t max_list_bytes = 32u << 20;
  // A pull line longer than this is dropped rather than held.
  std::size_t max_pull_line_bytes = 1u << 20;

  // The `ollama` program: the search path (empty: $PATH), its time limit
  // and how much of its output is kept.
  std::string cli_search_path{};
  std::chrono::milliseconds cli_timeout = std::chrono::seconds(10);
  std::size_t cli_output_limit = 1u << 20;

  // The clock of the caches.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// A request carrying the configuration's trust anchors and proxy choice.
// Redirects are followed, at most 10 in a row, between http addresses too
// (a local server may move), but never from https to http; an API key
// header does not follow a redirect to another origin.
inline common::http::Request make_request(const CatalogueConfig& config, std::string method, std::string url,
                                          std::chrono::milliseconds timeout) {
  common::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.https_only_redirects = false;
  request.ca_file = config.ca_file;
  request.direct = config.direct;
  return request;
}

}  // namespace app_lib::catalogue
