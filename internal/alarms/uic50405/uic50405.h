// UIC 559 diagnostic data transmission documents: the record model and a
// strict XML reader for it.
//
// Two roads bring these documents in: priority-alarm files uploaded by the
// on-board systems, and SDiag's answers about the events open right now. Both
// come from peers on the train network, so the reader is strict and bounded:
//
//   auto ddt = alarms::XMLDecode(body);            // or a Reader, or an istream
//   if (!ddt.ok()) ...;                            // nothing of the document is used
//   for (const auto& s : ddt->StatusInfo.Status) ...
//
// Names are matched as case-sensitive local names (prefixes and namespace
// declarations are not looked at); what the model does not name is skipped.
// Reading ends with the first element: trailing bytes are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

namespace dpx::alarms {

// Member names repeat the names of their types (as the document does), hence
// the elaborated type names (`struct GPS GPS;`).

struct GPS {
  float Lat = 0;         // attribute lat
  float Lon = 0;         // attribute lon
  std::int64_t Val = 0;  // attribute val; 1 means the position is valid
};

struct Vehicle {
  std::string Id;  // the character data of the child element id
};

struct DUnit {  // element DUnits
  std::string DPos;
  std::string MyDPos;
  std::vector<struct Vehicle> Vehicle;
};

struct Header {
  std::string Operator;
  std::string DType;
  std::string DId;
  std::string Veh;
  std::string CTs;
  std::string Counter;
  std::string DiagVer;
  std::string OSt;
  std::string ReleaseType;
  std::string RTs;
  std::string Guid;
  std::vector<DUnit> DUnits;
  std::string OperationalNb;
  std::string Mileage;
  struct GPS GPS;
};

struct Data {
  std::string Id;
  std::string Preval;
  std::string Val;
  std::string Postval;
};

struct Envd {  // element EnvD
  std::string Id;
  std::string Ver;
  std::vector<struct Data> Data;
};

struct Evt {
  std::string Id;
  std::string Lv;
  std::string Tp;
  std::string Veh;
  std::string St;
  std::string Gts;
  std::string Ets;
  std::string Desc;
  std::string Nb;
  struct GPS GPS;
  std::vector<struct Envd> Envd;
  std::string Dts;
};

struct History {
  std::string Cnt;
  std::string Fts;
  std::string Lts;
  std::vector<struct Evt> Evt;
};

// One event open right now.
struct Status {
  std::string Id;
  std::string Lv;
  std::string Tp;
  std::string Veh;
  std::string St;
  std::string Fts;
  std::string Nb;
  std::vector<struct Envd> Envd;
};

struct StatusInfo {
  std::vector<struct Status> Status;
};

// The document's root element (whatever its name).
struct DiagnosticDataTransmission {
  std::string SchemaVersion;  // attribute schemaVer
  std::string Id;
  struct Header Header;
  struct History History;
  struct StatusInfo StatusInfo;
};

// The element of the alarm queue; it owns its document. `hold` keeps what
// the document takes of the memory budget of uploads until the last copy of
// the element is dropped.
struct PriorityAlarmMessage {
  DiagnosticDataTransmission Message;
  std::shared_ptr<const void> hold{};
};

// What one document may cost. A document that needs more fails with
// ErrLimitExceeded instead of growing memory without end. The defaults hold
// a few thousand events with their environment data with a wide margin.
struct DecodeLimits {
  // Bytes read up to the end of the first element.
  std::size_t max_input_bytes = 8u << 20;
  // Nesting depth of elements, the root counting 1 (the model needs 5).
  int max_depth = 32;
  // Elements of the document, skipped ones included.
  std::size_t max_elements = 200'000;
  // Events of the history (Evt elements of History).
  std::size_t max_events = SIZE_MAX;
};

// The document exceeds one of the DecodeLimits; wrapped with the details.
extern const errors::Error ErrLimitExceeded;  // "xml document exceeds decoding limits"
// The history holds more than max_events events; wrapped together with
// ErrLimitExceeded.
extern const errors::Error ErrTooManyEvents;  // "too many events"
// The document is not acceptable XML (syntax, encoding, entities, DOCTYPE,
// numbers); wrapped with the details.
extern const errors::Error ErrInvalidXML;  // "invalid xml document"

// Fills `buffer` with the next bytes of a stream; 0 at the end.
using Reader = std::function<errors::Result<std::size_t>(std::span<char> buffer)>;

// Incremental form, for callers that produce the bytes piecewise (e.g. a
// decompressor): Feed until it reports that the first element has ended or the
// bytes run out, then Finish.
class Decoder {
 public:
  explicit Decoder(DecodeLimits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // True once the first element has ended: later bytes are not needed.
  errors::Result<bool> Feed(std::span<const char> bytes);
  // Ends the input and gives the record, or why there is none.
  errors::Result<DiagnosticDataTransmission> Finish();

 private:
  errors::Result<bool> FeedChecked(std::span<const char> bytes);

  struct State;
  std::unique_ptr<State> state_;
};

errors::Result<DiagnosticDataTransmission> XMLDecode(const Reader& reader,
                                                     const DecodeLimits& limits = {});
errors::Result<DiagnosticDataTransmission> XMLDecode(std::string_view bytes,
                                                     const DecodeLimits& limits = {});
errors::Result<DiagnosticDataTransmission> XMLDecode(std::istream& in,
                                                     const DecodeLimits& limits = {});

}  // namespace dpx::alarms
