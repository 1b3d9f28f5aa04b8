// Fuzzes the decoding of uploaded priority-alarm files: gzip decompression
// (bounded) feeding the UIC 559 reader.
//
// The first input byte picks how the rest is used: as the uploaded file
// itself; as an XML document that is gzip-compressed here first; or as a
// document compressed as two concatenated gzip members split at a random
// place.
//
// Properties beyond "no crash, no leak":
// - a file that does not start with the gzip magic bytes is refused as not
//   gzip;
// - a small document decodes from its gzip form exactly when it decodes as
//   plain XML, with the same schema version, events and open events, however
//   the compressed stream is split into members.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/alarms/service.h"
#include "internal/alarms/uic50405/uic50405.h"
#include "pkg/logging/logger.h"
#include "tests/fuzz/property.h"

namespace alarms = dpx::alarms;

namespace {

using dpx::fuzz::Check;

std::string Gzip(std::string_view data) {
  z_stream z{};
  Check(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool Same(const alarms::DiagnosticDataTransmission& a,
          const alarms::DiagnosticDataTransmission& b) {
  if (a.SchemaVersion != b.SchemaVersion || a.Id != b.Id || a.Header.Veh != b.Header.Veh ||
      a.History.Evt.size() != b.History.Evt.size() ||
      a.StatusInfo.Status.size() != b.StatusInfo.Status.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.History.Evt.size(); ++i) {
    if (a.History.Evt[i].Id != b.History.Evt[i].Id || a.History.Evt[i].St != b.History.Evt[i].St) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const alarms::UploadLimits limits;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto ddt = alarms::DecodeCompressed(rest, limits);
      if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) != 0x1f ||
          static_cast<unsigned char>(rest[1]) != 0x8b) {
        Check(!ddt.ok() && ddt.error().Is(alarms::ErrNotGzip),
              "a file without the gzip magic bytes is refused as not gzip");
      }
      return 0;
    }
    case 1: {
      auto plain = alarms::XMLDecode(rest, limits.xml);
      auto packed = alarms::DecodeCompressed(Gzip(rest), limits);
      Check(plain.ok() == packed.ok(), "a document decodes from gzip exactly when it decodes");
      if (plain.ok()) Check(Same(*plain, *packed), "a document decodes the same from gzip");
      return 0;
    }
    default: {
      if (rest.empty()) return 0;
      const std::size_t split = static_cast<unsigned char>(rest[0]) % rest.size();
      const std::string_view doc = rest.substr(1);
      const std::size_t at = std::min(split, doc.size());
      auto plain = alarms::XMLDecode(doc, limits.xml);
      auto packed =
          alarms::DecodeCompressed(Gzip(doc.substr(0, at)) + Gzip(doc.substr(at)), limits);
      Check(plain.ok() == packed.ok(),
            "a document in two gzip members decodes exactly when it decodes");
      if (plain.ok()) Check(Same(*plain, *packed), "a document decodes the same from two members");
      return 0;
    }
  }
}
