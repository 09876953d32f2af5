/*
 * Tests the language-model client with fake back ends, so that its own rules show without a model
 * or a network; the last test swaps in the real private cloud back end against an unreachable
 * host. A test builds a GenerateRequest with request(), sets up the fakes with fake_backends(),
 * and run() drives generate_summary to its end on a runtime made for that call. The fakes count
 * calls and keep the last cloud request body in a Recorder, which lets a test prove that a refused
 * request reached neither back end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log_capture.h"
#include "runtime/runtime.h"
#include "summary/llm_client.h"

namespace {

using namespace app_lib::summary::llm_client;
using app_lib::runtime::CancellationToken;

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto runtime = app_lib::runtime::Runtime::current_thread();
  return runtime.block_on(std::move(task));
}

// An hour outlasts the test by far, so a prompt return shows that the client dropped the wait
// instead of sitting it out.
boost::asio::awaitable<void> sleep_long() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Recorder {
  int builtin_calls = 0;
  int cloud_calls = 0;
  std::string cloud_body;
};

// The lambdas hold rec by reference, so the Recorder must outlive the returned back ends. They are
// also coroutines, and a coroutine lambda reads its captures from the closure object, not from its
// own frame: the closures must therefore stay alive until the awaitables they handed out are
// finished.
LlmBackends fake_backends(Recorder& rec, std::function<boost::asio::awaitable<TextResult>(
                                             std::optional<CancellationToken>)> cloud_answer) {
  LlmBackends b;
  b.builtin = [&rec](std::filesystem::path, std::string, std::string, std::string,
                     std::optional<CancellationToken>) -> boost::asio::awaitable<TextResult> {
    ++rec.builtin_calls;
    co_return std::string("builtin answer");
  };
  b.chat_completion = [&rec, cloud_answer](std::string, std::string, std::string body,
                                           std::optional<CancellationToken> token) -> boost::asio::awaitable<TextResult> {
    ++rec.cloud_calls;
    rec.cloud_body = body;
    co_return co_await cloud_answer(token);
  };
  return b;
}

auto answer(std::string body) {
  return [body](std::optional<CancellationToken>) -> boost::asio::awaitable<TextResult> { co_return body; };
}

GenerateRequest request(LLMProvider provider, std::optional<CancellationToken> token = std::nullopt) {
  GenerateRequest r;
  r.provider = provider;
  r.model_name = "model-a";
  r.api_key = "key";
  r.system_prompt = "sys";
  r.user_prompt = "user";
  r.app_data_dir = std::filesystem::temp_directory_path();
  r.token = std::move(token);
  return r;
}

TEST(LlmClient, ParsesProvidersIgnoringCase) {
  EXPECT_EQ(provider_from_str("NEARAI"), LLMProvider::NearAI);
  EXPECT_EQ(provider_from_str("Local-Llama"), LLMProvider::BuiltInAI);
  EXPECT_EQ(provider_from_str("localllama"), LLMProvider::BuiltInAI);
  EXPECT_EQ(provider_from_str("builtin-ai"), LLMProvider::BuiltInAI);
  EXPECT_EQ(provider_from_str("Custom-OpenAI"), LLMProvider::CustomOpenAI);
  // Letter case is ignored but blanks are not trimmed: the two spaces in the message are its own
  // separator and the one that came with the input.
  EXPECT_EQ(provider_from_str(" nearai").error(), "Unsupported LLM provider:  nearai");
  EXPECT_EQ(provider_name(LLMProvider::NearAI), "Private cloud (verified enclave)");
  EXPECT_EQ(provider_name(LLMProvider::BuiltInAI), "Local model");
  EXPECT_EQ(provider_debug_name(LLMProvider::BuiltInAI), "BuiltInAI");
}

// The expected errors pin the order of the checks. With a token that has already fired, a refused
// provider still reports kExternalDisabled, so that check precedes cancellation; NearAI and
// BuiltInAI get past it and report kSummaryCancelled.
TEST(LlmClient, RefusesOtherProvidersBeforeAnythingElse) {
  Recorder rec;
  auto backends = fake_backends(rec, answer("{}"));
  app_lib::common::log::CaptureSink sink(app_lib::common::log::Level::trace);
  CancellationToken fired;
  fired.cancel();
  for (auto provider : {LLMProvider::OpenAI, LLMProvider::Claude, LLMProvider::Groq, LLMProvider::Ollama,
                        LLMProvider::OpenRouter, LLMProvider::CustomOpenAI}) {
    EXPECT_EQ(run(generate_summary(request(provider, fired), backends)).error(), kExternalDisabled);
  }
  EXPECT_EQ(rec.builtin_calls + rec.cloud_calls, 0);
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(run(generate_summary(request(LLMProvider::NearAI, fired), backends)).error(), kSummaryCancelled);
  EXPECT_EQ(run(generate_summary(request(LLMProvider::BuiltInAI, fired), backends)).error(), kSummaryCancelled);
  auto no_dir = request(LLMProvider::BuiltInAI);
  no_dir.app_data_dir.reset();
  EXPECT_EQ(run(generate_summary(no_dir, backends)).error(), kAppDataDirRequired);
  EXPECT_EQ(rec.builtin_calls + rec.cloud_calls, 0);
  // The same fakes do answer a complete request, so the zero counts above mean something.
  EXPECT_EQ(*run(generate_summary(request(LLMProvider::BuiltInAI), backends)), (LlmCompletion{"builtin answer", false}));
}

TEST(LlmClient, PrivateCloudAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::expected<LlmCompletion, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"content trimmed", R"({"choices":[{"message":{"content":"  notes \n"}}]})", LlmCompletion{"notes", false}},
      {"no choices", R"({"choices":[]})", std::unexpected(std::string("No content in LLM response"))},
      {"reasoning only", R"({"choices":[{"message":{"reasoning_content":"thinking"}}]})", LlmCompletion{"", true}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    auto backends = fake_backends(rec, answer(c.body));
    EXPECT_EQ(run(generate_summary(request(LLMProvider::NearAI), backends)), c.expected) << c.name;
    // An exact match fixes the order of the messages, system before user, and shows that the API
    // key is not in the body.
    EXPECT_EQ(rec.cloud_body,
              R"({"model":"model-a","messages":[{"role":"system","content":"sys"},{"role":"user","content":"user"}]})");
  }
  Recorder rec;
  auto backends = fake_backends(rec, answer("not json"));
  auto bad = run(generate_summary(request(LLMProvider::NearAI), backends));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse LLM response: ")) << bad.error();
  EXPECT_EQ(bad.error().find("not json"), std::string::npos);  // the answer never appears in the error
}

TEST(LlmClient, CancellationDuringTheExchangeWins) {
  Recorder rec;
  // Fires while the exchange is under way, which then never answers.
  auto hanging = fake_backends(rec, [](std::optional<CancellationToken> token) -> boost::asio::awaitable<TextResult> {
    // Copies of a token share one state, so firing this copy is seen by the client that holds the
    // request's token.
    token->cancel();
    co_await sleep_long();
    co_return std::string("{}");
  });
  EXPECT_EQ(run(generate_summary(request(LLMProvider::NearAI, CancellationToken{}), hanging)).error(),
            kSummaryCancelled);
  // Fires at the moment the answer is ready: cancellation still wins.
  auto tie = fake_backends(rec, [](std::optional<CancellationToken> token) -> boost::asio::awaitable<TextResult> {
    token->cancel();
    // The body is a valid answer that would give x, so the expected error can come only from the
    // cancellation.
    co_return std::string(R"({"choices":[{"message":{"content":"x"}}]})");
  });
  EXPECT_EQ(run(generate_summary(request(LLMProvider::NearAI, CancellationToken{}), tie)).error(), kSummaryCancelled);
}

TEST(LlmClient, PrivateCloudGoesThroughTheAttestedChatAndSendsNothingUnverified) {
  // A directory host nothing listens on: the attestation cannot even begin.
  app_lib::summary::nearai::NearAiConfig cloud;
  cloud.model_list.directory_host = "127.0.0.1:1";
  cloud.model_list.catalogue_host = "127.0.0.1:1";
  cloud.model_list.direct = true;
  const std::string error = run(generate_summary(request(LLMProvider::NearAI), default_backends({}, cloud))).error();
  // Only the start of the message is compared, since the rest may vary with the platform's
  // connection error.
  EXPECT_TRUE(error.starts_with("NEAR AI TEE verification failed, nothing was sent: Could not reach NEAR AI: "))
      << error;
}

}  // namespace
