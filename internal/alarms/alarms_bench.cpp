// What a refused gzip bomb costs: 1 GB of blanks inside the root element
// (about 1 MB compressed), against decoding a good 20-event file.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <array>

#include "internal/alarms/pam559.h"
#include "internal/alarms/service.h"

namespace dpx::alarms {
namespace {

// Compresses the input piece by piece, so the full gigabyte never has to sit in memory. The root
// element is left open, but the gzip stream itself is complete.
std::string Bomb() {
  z_stream z{};
  // For zlib, 15 asks for the largest window of 32 KiB, and adding 16 selects the gzip wrapper.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::array<char, 64 * 1024> buf{};
  auto pump = [&](const std::string& data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // A completely filled buffer may mean that more output is pending, so deflate runs again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = buf.size();
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump("<a schemaVer=\"00.02\">", Z_NO_FLUSH);
  const std::string block(1 << 20, ' ');
  // 1024 blocks of 1 MiB make 1 GiB of blanks.
  for (int i = 0; i < 1024; ++i) pump(block, Z_NO_FLUSH);
  pump("", Z_FINISH);
  deflateEnd(&z);
  return out;
}

void BmRefuseGzipBomb1Gb(benchmark::State& state) {
  // Static, so that it is built once even when the library calls this function repeatedly, and
  // outside the timed loop.
  static const std::string bomb = Bomb();
  for (auto _ : state) {
    auto r = DecodeCompressed(bomb, {});
    if (r.ok()) state.SkipWithError("bomb accepted");
  }
  state.counters["compressed_bytes"] = static_cast<double>(bomb.size());
}
BENCHMARK(BmRefuseGzipBomb1Gb)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The yardstick for the benchmark above: the same call on an ordinary file that must be accepted.
void BmBaselineDecodeGood20Events(benchmark::State& state) {
  pam559::Document d;
  for (int i = 0; i < 20; ++i) {
    d.events.push_back(
        {.id = "E" + std::to_string(i), .veh = "2405", .gts = "2024-05-01T12:30:45.123"});
  }
  const std::string gz = pam559::Gzip(pam559::XML(d));
  for (auto _ : state) {
    auto r = DecodeCompressed(gz, {});
    if (!r.ok()) state.SkipWithError("good file refused");
  }
  state.counters["compressed_bytes"] = static_cast<double>(gz.size());
}
BENCHMARK(BmBaselineDecodeGood20Events)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::alarms
