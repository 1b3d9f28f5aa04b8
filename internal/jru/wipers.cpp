/*
 * Clears driver and configured data in a telegram, in place. NewSensitiveDataWiper nests the
 * wipers: the outer one is given the place of the length field and a combined wiper, which runs
 * the STM wiper and then the configured ranges on the same bytes. Bits cleared before a failure
 * stay cleared, so callers must look at the error before using the data.
 */
#include "internal/jru/wipers.h"

namespace dpx::jru {

errors::Error CombinedWiper::Wipe(std::span<std::uint8_t> data) const {
  for (const auto& w : wipers_) {
    if (auto err = w->Wipe(data)) return err;
  }
  return {};
}

errors::Error STMDriverIDWiper::Wipe(std::span<std::uint8_t> data) const {
  // Checked before any field is read: with the STM layout the last bit used is 370, well within
  // the 440 bits of 55 bytes.
  if (data.size() != kSTMMessageLength) return {};
  auto matches = [&](powerbit::Range r, std::uint64_t want) -> errors::Result<bool> {
    auto v = powerbit::ExtractFromSlice<std::uint64_t>(data, r.Start, r.Length);
    if (!v) return v.error();
    return *v == want;
  };
  for (auto [range, want] :
       {std::pair{message_id_, kSTMMessageID}, std::pair{message_configuration_.Event, kSTMEvent},
        std::pair{message_configuration_.PacketID, kSTMPacketID}}) {
    auto m = matches(range, want);
    if (!m) return m.error();
    // A mismatch is a success, so a combined wiper still goes on to its next wiper.
    if (!*m) return {};
  }
  const powerbit::Range& id = message_configuration_.DriverID;
  return powerbit::WipeBitsInSlice(data, id.Start, id.Length);
}

std::shared_ptr<CombinedWiper> NewCombinedWiper(
    std::vector<std::shared_ptr<const DataWiper>> wipers) {
  return std::make_shared<CombinedWiper>(std::move(wipers));
}

std::shared_ptr<STMDriverIDWiper> NewSTMDriverIDWiper(powerbit::Range message_id,
                                                      MessageConfiguration message_configuration) {
  return std::make_shared<STMDriverIDWiper>(message_id, message_configuration);
}

powerbit::Range SensitiveRange(const config::SensitiveDataConfig& c) {
  // Widened to 64 bits before multiplying, so a large byte offset does not wrap. A bit offset
  // above 7 runs into later bytes: byte 2, bit 12 gives bit 28.
  return {std::uint64_t{c.byte_offset} * 8 + c.bit_offset, c.size_in_bits};
}

std::shared_ptr<const DataWiper> NewSensitiveDataWiper(
    const std::map<std::string, config::SensitiveDataConfig>& sensitive_data) {
  std::vector<powerbit::Range> ranges;
  ranges.reserve(sensitive_data.size());
  for (const auto& [name, c] : sensitive_data) ranges.push_back(SensitiveRange(c));
  // The STM message is recognised before any configured range is cleared: a
  // range over its identifier, event or packet would otherwise hide it, and
  // its driver ID would go out as it is.
  auto per_message =
      NewCombinedWiper({NewSTMDriverIDWiper(kMessageIDLocation, kSTMMessageConfiguration),
                        powerbit::NewJRUDataWiper(std::move(ranges))});
  return powerbit::NewJRUConcatenatedDataWiper(kMessageLengthLocation, per_message);
}

}  // namespace dpx::jru
