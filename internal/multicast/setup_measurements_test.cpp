/*
 * Checks how start-up picks the bridge address and the frame source used for baseline detection,
 * how it behaves when the enumeration files cannot be read, and how a decoder for one baseline is
 * built. The tests work on a configuration and inspect the returned objects, so no frame is
 * delivered. The start-up test carries the result of LoadAMQPEnums on into MeasurementsSetup and
 * reads the failure from the error queue afterwards.
 */
#include "cmd/dpx_ztr/setup_measurements.h"

#include "internal/multicast/bridge.h"

#include <gtest/gtest.h>

#include "internal/multicast/udp.h"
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
    EXPECT_EQ(BridgeAddress(cfg, "1234"), c.expected);
  }
}

TEST(EntryAcquisitionTest, TheBaselineSourceFollowsTheBridgeSwitch) {
  config::ServiceConfig cfg = config::NewServiceConfig();
  cfg.features.multicast_bridge_disabled = true;
  auto receiver = kdudp::NewReceiver();
  auto udp = BuildBaselineVersionFrameSource(cfg, nullptr, "x", receiver);
  // The builder returns a pointer to a base class, so a cast that yields non-null is what tells
  // which source was built.
  EXPECT_NE(dynamic_cast<multicast::UDPFrameSource*>(udp.get()), nullptr);
  cfg.features.multicast_bridge_disabled = false;
  auto bridge = BuildBaselineVersionFrameSource(cfg, nullptr, "x", receiver);
  EXPECT_NE(dynamic_cast<multicast::MulticastBridgeFrameSource*>(bridge.get()), nullptr);
}

TEST(EntryAcquisitionTest, WithoutLoadedEnumerationsTheStartUpReportsAndReceivesNothing) {
  logging::ScopedCapture cap;
  config::ServiceConfig cfg = config::NewServiceConfig();
  cfg.features.multicast_bridge_disabled = true;
  // Reading m.yml from a directory that does not exist makes the load fail, which leaves the
  // result below without a value.
  cfg.enumerations["5.1"].base_directory = "/nonexistent";
  cfg.enumerations["5.1"].files = {{"m.yml", "measurements", std::chrono::seconds(1)}};
  auto enums = LoadAMQPEnums(cfg);
  // Two levels are checked: the holder itself must exist although loading failed, and only its
  // content is missing. The assertion guards the dereference on the next line.
  ASSERT_TRUE(enums);
  EXPECT_FALSE(enums->has_value());
  EXPECT_EQ(
      cap->Count(logging::Level::kError, "Failed to load version 5.1 enumeration files for AMQP"),
      1);
  EXPECT_TRUE(CountersEnumerations(enums, cfg).empty());

  // The single slot keeps the error until this same thread reads it, after the setup has returned.
  auto errors = std::make_shared<multicast::ErrorQueue>(1);
  auto receiver = kdudp::NewReceiver();
  auto pipeline = std::make_shared<multicast::Pipeline>(
      SetupEthpdFilters(), store::New(), std::make_shared<baseline::VersionQueue>(1));
  multicast::MeasurementsSetup(NewMeasurementsSetupParams(cfg, enums, receiver, pipeline, errors),
                               {5, 1});
  auto err = errors->TryReceive().first;
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "no enumerations loaded for baseline version 5.1");
  // The setup gave up before it added a socket, even though the bridge is disabled.
  EXPECT_EQ(receiver->SocketCount(), 0u);
}

// Only the wanted baseline's files are read; an unknown one is refused as
// the full set of definitions would refuse it.
TEST(EntryAcquisitionTest, TheBaselineDecoderReadsOneBaseline) {
  auto decoder = NewBaselineDecoder("5.1");
  ASSERT_TRUE(decoder.ok()) << decoder.error().Message();
  auto full = ethpd::NewDecoder("5.1");
  ASSERT_TRUE(full.ok());
  // Comparing with the full decoder avoids a fixed count that would have to follow the definition
  // files.
  EXPECT_EQ(decoder->Definitions().size(), full->Definitions().size());
  EXPECT_TRUE(decoder->Definitions().count("ETH_A2_PLC_OBITP_STS_M"));
  auto unknown = NewBaselineDecoder("4.9");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "definitions do not exist for version 4.9");
  EXPECT_TRUE(errors::Is(unknown.error(), ethpd::ErrNoDefinitionsForVersion));
}

}  // namespace
}  // namespace dpx
