// jru: forwarding of juridical-recorder (JRU) telegrams to the shore with the
// driver's identity wiped, so that it never leaves the train.
//
// This header holds the wipers of JRU messages and the fixed chain that the
// sender applies to every telegram.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/config/service_config.h"
#include "pkg/errors/error.h"
#include "pkg/powerbit/powerbit.h"

namespace dpx::jru {

// Clears bits of a byte sequence in place.
using DataWiper = powerbit::Wiper;

// Applies each wiper in order; the first failure ends the wipe.
class CombinedWiper final : public DataWiper {
 public:
  explicit CombinedWiper(std::vector<std::shared_ptr<const DataWiper>> wipers)
      : wipers_(std::move(wipers)) {}
  errors::Error Wipe(std::span<std::uint8_t> data) const override;

 private:
  std::vector<std::shared_ptr<const DataWiper>> wipers_;
};

// Where an STM message keeps its event, packet identifier and driver ID.
struct MessageConfiguration {
  powerbit::Range Event;
  powerbit::Range PacketID;
  powerbit::Range DriverID;
};

// Clears the driver ID of the one message kind that carries it: a 55-byte
// message with identifier 14, event 2 and packet 177. Any other message is
// left as it is.
class STMDriverIDWiper final : public DataWiper {
 public:
  STMDriverIDWiper(powerbit::Range message_id, MessageConfiguration message_configuration)
      : message_id_(message_id), message_configuration_(message_configuration) {}
  errors::Error Wipe(std::span<std::uint8_t> data) const override;

 private:
  powerbit::Range message_id_;
  MessageConfiguration message_configuration_;
};

std::shared_ptr<CombinedWiper> NewCombinedWiper(
    std::vector<std::shared_ptr<const DataWiper>> wipers);
std::shared_ptr<STMDriverIDWiper> NewSTMDriverIDWiper(powerbit::Range message_id,
                                                      MessageConfiguration message_configuration);

// The STM message whose driver ID is wiped, and where its fields lie.
inline constexpr std::size_t kSTMMessageLength = 55;
inline constexpr std::uint64_t kSTMMessageID = 14;
inline constexpr std::uint64_t kSTMEvent = 2;
inline constexpr std::uint64_t kSTMPacketID = 177;
inline constexpr powerbit::Range kMessageIDLocation{0, 8};
inline constexpr powerbit::Range kMessageLengthLocation{8, 11};
inline constexpr MessageConfiguration kSTMMessageConfiguration{
    .Event = {316, 2}, .PacketID = {318, 8}, .DriverID = {339, 32}};

// The range of one `jru.sensitive_data` entry, relative to a message's start.
powerbit::Range SensitiveRange(const config::SensitiveDataConfig& c);

// The chain the sender applies to every telegram: per message (length at bits
// 8 to 18), the STM driver ID, then the configured ranges. The wipe succeeds
// only when every message of the telegram has been wiped completely.
std::shared_ptr<const DataWiper> NewSensitiveDataWiper(
    const std::map<std::string, config::SensitiveDataConfig>& sensitive_data);

}  // namespace dpx::jru
