// Building and encoding one measurements document of 116 frames, the largest
// baseline, as the VT measurements sender does every cycle.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/vantor/messages/builders.h"

namespace dpx::vantor::messages {
namespace {

// The payload sits behind a shared_ptr to const because Bytes::Shared takes one, so the vectors
// made once here serve the whole run.
struct Frame {
  std::string address;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  Time received;
};

std::vector<Frame> MakeFrames() {
  std::vector<Frame> frames;
  // The sizes repeat in turn, so 116 frames hold 29 of each size, 29 * 240 = 6960 payload bytes in
  // total.
  const std::size_t sizes[] = {16, 32, 64, 128};
  for (int i = 0; i < 116; ++i) {
    std::vector<std::uint8_t> bytes(sizes[i % 4]);
    // The cast wraps at 256, so frame 115 starts with 805 % 256 = 37. No two frames start with the
    // same byte.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(i * 7 + k);
    frames.push_back({"239.34.0." + std::to_string(i) + ":" + std::to_string(12000 + i),
                      std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
                      Time::Now()});
  }
  return frames;
}

void BmBuildAndEncodeMeasurements116(benchmark::State& state) {
  // Made before the timed loop, so filling the payloads is not part of the measured time.
  const auto frames = MakeFrames();
  std::uint64_t seq = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto header = NewHeaderBuilder()
                      .WithMessageType(kTypeMeasurements)
                      .WithDesignation("4711")
                      .WithSequenceNumber(seq++)
                      .Build();
    auto builder = NewMeasurementsMessageBuilder();
    builder.WithHeader(std::move(*header));
    for (const auto& f : frames) {
      auto device = NewDeviceBuilder().WithName("ETHPD").WithSoftwareConfiguration("5.1").Build();
      auto m = NewMeasurementBuilder()
                   .WithDevice(std::move(*device))
                   .WithMeasurementTimestamp(f.received)
                   .WithData(Bytes::Shared(f.payload))
                   .WithMeasurementSetType(f.address)
                   .Build();
      builder.AddMeasurement(std::move(*m));
    }
    auto doc = std::move(builder).Build();
    auto json = doc->MarshalJSON();
    // Overwritten in each round, so the json_bytes counter is the size of the last document and
    // not a sum.
    bytes = json->size();
    // Keeps the optimizer from dropping the encoding, whose text nothing else reads.
    benchmark::DoNotOptimize(json->data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BmBuildAndEncodeMeasurements116)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dpx::vantor::messages
