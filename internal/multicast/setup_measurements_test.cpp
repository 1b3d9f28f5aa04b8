#include "cmd/dpx_ztr/setup_measurements.h"

#include <gtest/gtest.h>

#include "pkg/logging/capture.h"

namespace dpx {
namespace {

TEST(EntryAcquisitionTest, BridgeAddressReplacesTheFirstPlaceholderOnly) {
  struct Case {
    std::string configured, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"topic://ethpd/<rsu-number>", "topic://ethpd/1234"},
           {"topic://ethpd/fixed", "topic://ethpd/fixed"},
           {"<rsu-number>/<rsu-number>", "1234/<rsu-number>"},
       }) {
    config::ServiceConfig cfg = config::NewServiceConfig();
    cfg.measurements.ethpd_multicast_bridge_address = c.configured;
    EXPECT_EQ(bridgeAddress(cfg, "1234"), c.expected);
  }
}

TEST(EntryAcquisitionTest, TheBaselineSourceFollowsTheBridgeSwitch) {
  config::ServiceConfig cfg = config::NewServiceConfig();
  cfg.features.multicast_bridge_disabled = true;
  auto udp = buildBaselineVersionFrameSource(cfg, nullptr, "x");
  EXPECT_NE(dynamic_cast<multicast::UDPFrameSource*>(udp.get()), nullptr);
  cfg.features.multicast_bridge_disabled = false;
  auto bridge = buildBaselineVersionFrameSource(cfg, nullptr, "x");
  EXPECT_EQ(dynamic_cast<multicast::UDPFrameSource*>(bridge.get()), nullptr);
  EXPECT_TRUE(bridge->Start(async::Never(), std::make_shared<multicast::MessageQueue>(0)));
}

TEST(EntryAcquisitionTest, WithoutLoadedEnumerationsTheStartUpReportsAndReceivesNothing) {
  logging::ScopedCapture cap;
  config::ServiceConfig cfg = config::NewServiceConfig();
  cfg.features.multicast_bridge_disabled = true;
  cfg.enumerations["5.1"].base_directory = "/nonexistent";
  cfg.enumerations["5.1"].files = {{"m.yml", "measurements", std::chrono::seconds(1)}};
  auto enums = loadAMQPEnums(cfg);
  ASSERT_TRUE(enums);
  EXPECT_FALSE(enums->has_value());
  EXPECT_EQ(
      cap->Count(logging::Level::Error, "Failed to load version 5.1 enumeration files for AMQP"),
      1);
  EXPECT_TRUE(countersEnumerations(enums, cfg).empty());

  async::StopSignal stop;
  async::TaskCounter service_tasks, listener_tasks;
  auto errors = std::make_shared<multicast::ErrorQueue>(1);
  measurementsSetup(stop, service_tasks, stop, listener_tasks, nullptr,
                    std::make_shared<multicast::MessageQueue>(0), cfg, "1234", enums,
                    std::make_shared<multicast::MessageQueue>(42), {5, 1}, errors, "",
                    store::New());
  auto err = errors->TryReceive().first;
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "no enumerations loaded for baseline version 5.1");
  EXPECT_EQ(listener_tasks.Count(), 0);
}

}  // namespace
}  // namespace dpx
