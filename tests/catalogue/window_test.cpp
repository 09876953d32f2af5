// The OpenRouter listing is an inline command, yet its request must not hold
// the window's thread: with the server stalling, the headless loop (the
// window's thread) keeps running posted work until the answer comes.
#include <gtest/gtest.h>

#include <future>

#include "app/support.h"
#include "catalogue/support.h"
#include "support/scripted_server.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;

TEST(OpenRouterWindowTest, TheLoopKeepsTickingWhileTheListingWaitsOnAStalledServer) {
  test_support::ScriptedServer server;
  server.stall("/api/v1/models");
  app_test::HeadlessApp app;
  Services services = default_services();
  services.catalogue = catalogue_test::loopback_config(server.base());
  app.build(std::move(services));
  app.start();

  // Dispatched on the loop thread, as the window's script messages are.
  auto dispatched = std::make_shared<std::promise<std::future<shell::CommandResult>>>();
  auto dispatch_returned = dispatched->get_future();
  app.backend().post([&app, dispatched] {
    dispatched->set_value(app.app().invoke("get_openrouter_models", nlohmann::ordered_json::object()));
  });
  ASSERT_EQ(dispatch_returned.wait_for(10s), std::future_status::ready) << "dispatch held the loop";
  auto answer = dispatch_returned.get();
  ASSERT_TRUE(server.wait_for_requests(1));

  // The heartbeat: each tick is posted to the loop and must run while the
  // request is still held by the server.
  int ticks = 0;
  for (int i = 0; i < 20; ++i) {
    auto tick = std::make_shared<std::promise<void>>();
    auto ran = tick->get_future();
    app.backend().post([&ticks, tick] {
      ++ticks;
      tick->set_value();
    });
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready) << "the loop stopped at tick " << i;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the server did";

  server.release();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result);
  // A released stall answers 503.
  EXPECT_EQ(result.error(), "HTTP request failed with status: 503 Service Unavailable");
}

}  // namespace
}  // namespace app_lib
