// Plausible, slowly changing process data for every variable of a frame.
//
// Values are a pure function of (frame, variable, cycle), so a test can
// recompute what was sent. Life words count the cycles; analogue values swing
// between the variable's min_value and max_value (or a quarter of the type's
// range); booleans and bitset bits toggle now and then; enumerations walk
// through their described values. Three frames carry what the service reads:
// the status frames ("*_PLC_OBITP_STS_M") the baseline version in bytes 88 and
// 89, the APS status frame ("*_PLC_APS_STS_M") a train-mode word at bytes
// 12/13, and the ERTMS frames ("*_ERTMS_INFO_M") a driver id in bytes 48 to 63.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/ethpd/model/model.h"

namespace dpx::simtrain {

struct TrainState {
  int major = 0;  // baseline version written into the status frames
  int minor = 0;
  std::string driver_id = "DRV-0042-ZTR";
  // 0: cycle through STANDBY, READY, OPERATED, OPERATED|COUPLING once a minute.
  std::uint16_t train_mode = 0;
};

// Writes `bits` bits of `value` at bit `offset` (bit 0 = most significant bit
// of byte 0, big-endian), inside the payload.
void WriteBits(std::span<std::uint8_t> payload, std::uint32_t offset, int bits,
               std::uint64_t value);

// The train-mode word of a cycle when state.train_mode is 0.
std::uint16_t TrainModeAt(std::uint64_t seconds);

// The payload of a frame in a given cycle. `seconds` is the simulated time
// (for the train mode and time stamps).
std::vector<std::uint8_t> MakePayload(const ethpd::model::Frame& frame, std::uint64_t cycle,
                                      std::uint64_t seconds, const TrainState& state);

}  // namespace dpx::simtrain
