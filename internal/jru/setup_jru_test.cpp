// The entry's JRU and bridge steps (cmd/dpx_ztr/setup_jru.cpp).
#include "cmd/dpx_ztr/setup_jru.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/async/event_loop.h"
#include "pkg/logging/capture.h"

namespace dpx {
namespace {

TEST(EntryJRUTest, HandlerConfigFollowsTheFeatureSwitches) {
  config::ServiceConfig cfg = config::NewServiceConfig();
  // The service configuration says what is disabled and the handler's says what is enabled, so
  // both switches are inverted on the way. They differ here so that mixing them up would show.
  cfg.features.multicast_bridge_disabled = true;
  cfg.features.amqp_client_disabled = false;
  cfg.jru.sources = {{"239.1.1.1", 5000, "A"}};
  cfg.jru.sensitive_data = {{"x", {1, 2, 3}}};
  auto receiver = kdudp::NewReceiver();
  auto h = JRUHandlerConfig(cfg, "1234", "pubsub/quil/onboard/1234/ethpd", {5, 1}, receiver);
  // The handler gets the very receiver passed in, so its sockets join the shared loop.
  EXPECT_EQ(h.Receiver, receiver);
  EXPECT_EQ(h.RSUNumber, "1234");
  EXPECT_EQ(h.MulticastBridgeAddress, "pubsub/quil/onboard/1234/ethpd");
  EXPECT_FALSE(h.MulticastBridgeEnabled);
  EXPECT_TRUE(h.AMQPClientEnabled);
  ASSERT_EQ(h.JRUConfig.sources.size(), 1u);
  EXPECT_EQ(h.JRUConfig.sources[0].name, "A");
  EXPECT_EQ(h.JRUConfig.sensitive_data.size(), 1u);
  EXPECT_EQ(h.Version, (baseline::Version{5, 1}));
}

// The major version alone decides in these cases: 4.99 is still without JRU, and 5.0 has it.
TEST(EntryJRUTest, BaselinesBelowFiveHaveNoJRU) {
  struct Case {
    baseline::Version version;
    bool runs;
  };
  for (const Case& c :
       std::vector<Case>{{{4, 92}, false}, {{4, 99}, false}, {{5, 0}, true}, {{5, 1}, true}}) {
    logging::ScopedCapture log;
    config::ServiceConfig cfg = config::NewServiceConfig();
    // With AMQP disabled the handler can start on the null connection and outbox given below.
    cfg.features.amqp_client_disabled = true;
    async::EventLoop loop;
    // Declared after the loop, so the handler is destroyed before the loop it was given.
    std::unique_ptr<jru::Handler> kept;
    auto starter = JRUStarter(
        loop, [&](std::unique_ptr<jru::Handler> h) { kept = std::move(h); }, nullptr, nullptr, "1",
        "b", cfg, kdudp::NewReceiver());
    // The starter returns at once; the service holds the forwarding and
    // stops it at the shutdown.
    starter(c.version);
    EXPECT_EQ(kept != nullptr, c.runs) << c.version.String();
    if (kept) kept->Stop();
    // Which line appears depends on the bridge switch, left at its default here. The sum is 1
    // either way when the handler was started.
    EXPECT_EQ(log->Count("jru multicast setup aborted - multicast bridge enabled") +
                  log->Count("jru multicast setup aborted - amqp client disabled"),
              c.runs ? 1 : 0)
        << c.version.String();
  }
}

}  // namespace
}  // namespace dpx
