#include "internal/alarms/uic50405/uic50405.h"

#include <expat.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace dpx::alarms {

const errors::Error ErrLimitExceeded = errors::New("xml document exceeds decoding limits");
const errors::Error ErrTooManyEvents = errors::New("too many events");
const errors::Error ErrInvalidXML = errors::New("invalid xml document");

namespace {

// What an open element is mapped onto.
enum class Kind {
  kRoot,
  kHeader,
  kDUnit,
  kVehicle,
  kVehicleId,  // character data becomes Vehicle::Id
  kGPS,
  kHistory,
  kEvt,
  kStatusInfo,
  kStatus,
  kEnvd,
  kData,
  kSkipped,  // not in the model: read for well-formedness only
};

struct Frame {
  Kind kind;
  void* target;  // the record of the element; null for kSkipped
};

std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A decimal floating-point number: sign, digits with an optional fraction,
// optional exponent. No "inf", "nan" or hexadecimal forms.
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

errors::Result<float> ParseFloat32(std::string_view name, std::string_view raw) {
  auto s = TrimSpace(raw);
  if (s.empty()) return 0.0f;
  auto bad = [&] {
    return errors::Errorf("attribute {}: cannot read \"{}\" as a decimal number", name, raw);
  };
  if (!IsDecimalFloat(s)) return bad();
  if (s.front() == '+') s.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return bad();
  return v;
}

errors::Result<std::int64_t> ParseInt64(std::string_view name, std::string_view raw) {
  auto s = TrimSpace(raw);
  if (s.empty()) return std::int64_t{0};
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || (digits.front() == '-' && s.front() == '+') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return errors::Errorf("attribute {}: cannot read \"{}\" as a base-10 integer", name, raw);
  }
  return v;
}

}  // namespace

struct Decoder::State {
  DecodeLimits limits;
  XML_Parser parser = nullptr;
  DiagnosticDataTransmission record;
  std::vector<Frame> stack;
  std::size_t elements = 0;
  std::size_t events = 0;
  std::size_t fed = 0;
  std::string text;       // character data of an open Vehicle id element
  std::string head;       // the first bytes, held back until a byte-order mark is ruled out
  bool done = false;      // the first element has ended
  bool finished = false;  // Finish was called
  errors::Error failure;  // our own reason for stopping the parser
  // A document type declaration is skipped: nothing it declares (entities,
  // attribute defaults) may reach the record. Expat checks it and tells where
  // it ends; then a fresh parser reads the bytes again with the declaration
  // blanked out, so that any entity it declared is undefined there. The bytes
  // before the first element are kept for that.
  std::string prolog;
  bool in_prolog = true;
  std::size_t doctype_end = 0;   // byte just after the declaration; 0: none met yet
  bool doctype_skipped = false;  // the parser reads the bytes with it blanked out

  explicit State(DecodeLimits l) : limits(l) { parser = NewParser(); }
  ~State() {
    if (parser != nullptr) XML_ParserFree(parser);
  }

  XML_Parser NewParser() {
    // The protocol encoding overrides auto-detection, so UTF-16 input (with or
    // without a byte-order mark) is rejected as invalid UTF-8; a declared
    // encoding is checked in OnXmlDecl.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == nullptr) return nullptr;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &State::OnStart, &State::OnEnd);
    XML_SetCharacterDataHandler(p, &State::OnText);
    XML_SetXmlDeclHandler(p, &State::OnXmlDecl);
    XML_SetDoctypeDeclHandler(p, &State::OnDoctype, &State::OnDoctypeEnd);
    XML_SetSkippedEntityHandler(p, &State::OnSkippedEntity);
    // No external subset or entity is ever read.
    XML_SetExternalEntityRefHandler(p, &State::OnExternalEntityRef);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    return p;
  }

  static State& Of(void* user) { return *static_cast<State*>(user); }

  void Fail(errors::Error err) {
    if (!failure) failure = std::move(err);
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnXmlDecl(void* user, const XML_Char*, const XML_Char* encoding, int) {
    auto& s = Of(user);
    if (encoding != nullptr && !EqualsIgnoreCase(encoding, "UTF-8")) {
      s.Fail(errors::Wrap(ErrInvalidXML,
                          errors::Errorf("declared encoding \"{}\" is not UTF-8", encoding)));
    }
  }

  static void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& s = Of(user);
    // Only a second declaration reaches the parser that reads the bytes again.
    if (s.doctype_skipped) {
      s.Fail(errors::Wrap(ErrInvalidXML, errors::New("more than one document type declaration")));
    }
  }

  static void OnDoctypeEnd(void* user) {
    auto& s = Of(user);
    if (s.doctype_skipped) return;
    s.doctype_end = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.parser) +
                                             XML_GetCurrentByteCount(s.parser));
    XML_StopParser(s.parser, XML_FALSE);
  }

  // Where the declaration that ends at doctype_end begins: before it there
  // are only the XML declaration, comments, processing instructions and
  // white space, all of them already checked by Expat.
  std::size_t DoctypeStart() const {
    std::string_view p(prolog.data(), doctype_end);
    std::size_t at = p.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (at < p.size()) {
      at = p.find_first_not_of(" \t\r\n", at);
      if (at == std::string_view::npos) break;
      std::string_view rest = p.substr(at);
      std::size_t end = std::string_view::npos;
      if (rest.starts_with("<!--")) {
        end = p.find("-->", at + 4);
        if (end != std::string_view::npos) end += 3;
      } else if (rest.starts_with("<?")) {
        end = p.find("?>", at + 2);
        if (end != std::string_view::npos) end += 2;
      } else {
        return rest.starts_with("<!DOCTYPE") ? at : std::string_view::npos;
      }
      at = end;
    }
    return std::string_view::npos;
  }

  // Feeds everything read so far to a fresh parser, the document type
  // declaration replaced by blanks (line breaks kept, so that positions in
  // error messages stay true).
  XML_Status SkipDoctype(bool final) {
    std::size_t begin = DoctypeStart();
    in_prolog = false;
    doctype_skipped = true;
    if (begin == std::string_view::npos || begin >= doctype_end) {
      Fail(errors::Wrap(ErrInvalidXML, errors::New("cannot locate the document type declaration")));
      return XML_STATUS_ERROR;
    }
    for (std::size_t i = begin; i < doctype_end; ++i) {
      if (prolog[i] != '\n' && prolog[i] != '\r') prolog[i] = ' ';
    }
    XML_ParserFree(parser);
    parser = NewParser();
    if (parser == nullptr) {
      failure = errors::New("cannot create xml parser");
      return XML_STATUS_ERROR;
    }
    std::string bytes = std::move(prolog);
    prolog.clear();
    return XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()),
                     final ? XML_TRUE : XML_FALSE);
  }

  static void OnSkippedEntity(void* user, const XML_Char* name, int) {
    Of(user).Fail(errors::Wrap(ErrInvalidXML, errors::Errorf("undefined entity \"{}\"", name)));
  }

  static int OnExternalEntityRef(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
    return XML_STATUS_ERROR;  // never fetched
  }

  // The child kind of `name` under an element of kind `parent`, and where its
  // record goes; a repeated element adds a list entry, a single one is read
  // into the same record again.
  static Frame Child(const Frame& parent, std::string_view name) {
    switch (parent.kind) {
      case Kind::kRoot: {
        auto* r = static_cast<DiagnosticDataTransmission*>(parent.target);
        if (name == "Header") return {Kind::kHeader, &r->Header};
        if (name == "History") return {Kind::kHistory, &r->History};
        if (name == "StatusInfo") return {Kind::kStatusInfo, &r->StatusInfo};
        break;
      }
      case Kind::kHeader: {
        auto* h = static_cast<Header*>(parent.target);
        if (name == "DUnits") return {Kind::kDUnit, &h->DUnits.emplace_back()};
        if (name == "GPS") return {Kind::kGPS, &h->GPS};
        break;
      }
      case Kind::kDUnit: {
        auto* d = static_cast<DUnit*>(parent.target);
        if (name == "Vehicle") return {Kind::kVehicle, &d->Vehicle.emplace_back()};
        break;
      }
      case Kind::kVehicle:
        if (name == "id") return {Kind::kVehicleId, parent.target};
        break;
      case Kind::kHistory: {
        auto* h = static_cast<History*>(parent.target);
        if (name == "Evt") return {Kind::kEvt, &h->Evt.emplace_back()};
        break;
      }
      case Kind::kEvt: {
        auto* e = static_cast<Evt*>(parent.target);
        if (name == "GPS") return {Kind::kGPS, &e->GPS};
        if (name == "EnvD") return {Kind::kEnvd, &e->Envd.emplace_back()};
        break;
      }
      case Kind::kStatusInfo: {
        auto* si = static_cast<StatusInfo*>(parent.target);
        if (name == "Status") return {Kind::kStatus, &si->Status.emplace_back()};
        break;
      }
      case Kind::kStatus: {
        auto* st = static_cast<Status*>(parent.target);
        if (name == "EnvD") return {Kind::kEnvd, &st->Envd.emplace_back()};
        break;
      }
      case Kind::kEnvd: {
        auto* e = static_cast<Envd*>(parent.target);
        if (name == "Data") return {Kind::kData, &e->Data.emplace_back()};
        break;
      }
      default:
        break;
    }
    return {Kind::kSkipped, nullptr};
  }

  errors::Error Attributes(const Frame& f, const XML_Char** atts) {
    for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
      std::string_view name = LocalName(a[0]);
      const XML_Char* value = a[1];
      auto set = [&](std::string_view want, std::string& field) {
        if (name == want) field = value;
      };
      switch (f.kind) {
        case Kind::kRoot: {
          auto* r = static_cast<DiagnosticDataTransmission*>(f.target);
          set("schemaVer", r->SchemaVersion);
          set("id", r->Id);
          break;
        }
        case Kind::kHeader: {
          auto* h = static_cast<Header*>(f.target);
          set("operator", h->Operator);
          set("dType", h->DType);
          set("dId", h->DId);
          set("veh", h->Veh);
          set("cTs", h->CTs);
          set("counter", h->Counter);
          set("diagVer", h->DiagVer);
          set("oSt", h->OSt);
          set("releaseType", h->ReleaseType);
          set("rTs", h->RTs);
          set("guid", h->Guid);
          set("operationalNb", h->OperationalNb);
          set("mileage", h->Mileage);
          break;
        }
        case Kind::kDUnit: {
          auto* d = static_cast<DUnit*>(f.target);
          set("dPos", d->DPos);
          set("myDPos", d->MyDPos);
          break;
        }
        case Kind::kGPS: {
          auto* g = static_cast<GPS*>(f.target);
          if (name == "lat" || name == "lon") {
            auto v = ParseFloat32(name, value);
            if (!v.ok()) return v.error();
            (name == "lat" ? g->Lat : g->Lon) = *v;
          } else if (name == "val") {
            auto v = ParseInt64(name, value);
            if (!v.ok()) return v.error();
            g->Val = *v;
          }
          break;
        }
        case Kind::kHistory: {
          auto* h = static_cast<History*>(f.target);
          set("cnt", h->Cnt);
          set("fTs", h->Fts);
          set("lTs", h->Lts);
          break;
        }
        case Kind::kEvt: {
          auto* e = static_cast<Evt*>(f.target);
          set("id", e->Id);
          set("lv", e->Lv);
          set("tp", e->Tp);
          set("veh", e->Veh);
          set("st", e->St);
          set("gTs", e->Gts);
          set("eTs", e->Ets);
          set("desc", e->Desc);
          set("nb", e->Nb);
          set("dts", e->Dts);
          break;
        }
        case Kind::kStatus: {
          auto* st = static_cast<Status*>(f.target);
          set("id", st->Id);
          set("lv", st->Lv);
          set("tp", st->Tp);
          set("veh", st->Veh);
          set("st", st->St);
          set("fTs", st->Fts);
          set("nb", st->Nb);
          break;
        }
        case Kind::kEnvd: {
          auto* e = static_cast<Envd*>(f.target);
          set("id", e->Id);
          set("ver", e->Ver);
          break;
        }
        case Kind::kData: {
          auto* d = static_cast<Data*>(f.target);
          set("id", d->Id);
          set("preval", d->Preval);
          set("val", d->Val);
          set("postval", d->Postval);
          break;
        }
        default:
          return {};  // no attribute of these elements is in the model
      }
    }
    return {};
  }

  static void OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
    auto& s = Of(user);
    if (s.failure || s.done) return;  // Expat may call on after a stop
    if (++s.elements > s.limits.max_elements) {
      s.Fail(errors::Wrap(ErrLimitExceeded,
                          errors::Errorf("more than {} elements", s.limits.max_elements)));
      return;
    }
    if (static_cast<int>(s.stack.size()) >= s.limits.max_depth) {
      s.Fail(errors::Wrap(ErrLimitExceeded,
                          errors::Errorf("elements nested deeper than {}", s.limits.max_depth)));
      return;
    }
    if (s.stack.empty()) {
      s.in_prolog = false;
      s.prolog = std::string();
    }
    Frame f =
        s.stack.empty() ? Frame{Kind::kRoot, &s.record} : Child(s.stack.back(), LocalName(name));
    if (f.kind == Kind::kVehicleId) s.text.clear();
    if (f.kind == Kind::kEvt && ++s.events > s.limits.max_events) {
      s.Fail(errors::Compose(fmt::format("{}: {}: more than {}", ErrLimitExceeded.Message(),
                                         ErrTooManyEvents.Message(), s.limits.max_events),
                             {ErrLimitExceeded, ErrTooManyEvents}));
      return;
    }
    s.stack.push_back(f);
    if (auto err = s.Attributes(f, atts)) s.Fail(errors::Wrap(ErrInvalidXML, err));
  }

  static void OnEnd(void* user, const XML_Char*) {
    auto& s = Of(user);
    if (s.failure || s.stack.empty()) return;
    const Frame f = s.stack.back();
    s.stack.pop_back();
    if (f.kind == Kind::kVehicleId) static_cast<Vehicle*>(f.target)->Id = std::move(s.text);
    if (s.stack.empty()) {
      // The first element is complete: whatever follows is not read.
      s.done = true;
      XML_StopParser(s.parser, XML_FALSE);
    }
  }

  static void OnText(void* user, const XML_Char* text, int len) {
    auto& s = Of(user);
    if (!s.stack.empty() && s.stack.back().kind == Kind::kVehicleId) {
      s.text.append(text, static_cast<std::size_t>(len));
    }
  }

  errors::Error ParserError() const {
    if (failure) return failure;
    return errors::Wrap(ErrInvalidXML,
                        errors::Errorf("line {}, column {}: {}", XML_GetCurrentLineNumber(parser),
                                       XML_GetCurrentColumnNumber(parser),
                                       XML_ErrorString(XML_GetErrorCode(parser))));
  }

  // One call of XML_Parse; true when the first element has ended.
  errors::Result<bool> Parse(const char* data, std::size_t len, bool final) {
    if (parser == nullptr) return errors::New("cannot create xml parser");
    if (done) return true;
    if (failure) return failure;
    XML_Status st = XML_Parse(parser, data, static_cast<int>(len), final ? XML_TRUE : XML_FALSE);
    // Kept only while no element has begun: the bytes of a document without
    // a declaration are not copied once its first element is read.
    if (in_prolog && len > 0) prolog.append(data, len);
    if (doctype_end != 0 && !doctype_skipped && !failure) st = SkipDoctype(final);
    if (parser == nullptr) return failure;
    if (done && !failure) return true;
    if (st == XML_STATUS_ERROR || failure) {
      auto err = ParserError();
      if (!failure) failure = err;
      return err;
    }
    return false;
  }
};

Decoder::Decoder(DecodeLimits limits) : state_(std::make_unique<State>(limits)) {}
Decoder::~Decoder() = default;

errors::Result<bool> Decoder::Feed(std::span<const char> bytes) {
  auto& s = *state_;
  if (s.done) return true;
  if (s.failure) return s.failure;
  if (s.fed == 0 && s.head.size() < 2) {
    // Expat honours a UTF-16 byte-order mark over the protocol encoding:
    // refuse it before Expat sees it.
    std::size_t n = std::min(bytes.size(), 2 - s.head.size());
    s.head.append(bytes.data(), n);
    bytes = bytes.subspan(n);
    if (s.head.size() < 2) return false;
    if (s.head == "\xFE\xFF" || s.head == "\xFF\xFE") {
      s.failure = errors::Wrap(ErrInvalidXML, errors::New("UTF-16 input is not accepted"));
      return s.failure;
    }
    std::string head = std::move(s.head);
    auto r = FeedChecked(head);
    if (!r.ok() || *r) return r;
  }
  return FeedChecked(bytes);
}

errors::Result<bool> Decoder::FeedChecked(std::span<const char> bytes) {
  auto& s = *state_;
  // Expat takes an int length: large inputs go in pieces.
  constexpr std::size_t kPiece = 1u << 20;
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kPiece);
    if (s.fed + n > s.limits.max_input_bytes) {
      // Only what fits is parsed: a document that ends within the limit is
      // still read, the rest is never looked at.
      n = s.limits.max_input_bytes - s.fed;
      if (n > 0) {
        s.fed += n;
        auto r = s.Parse(bytes.data(), n, false);
        if (!r.ok() || *r) return r;
      }
      s.failure = errors::Wrap(ErrLimitExceeded,
                               errors::Errorf("more than {} bytes", s.limits.max_input_bytes));
      return s.failure;
    }
    s.fed += n;
    auto r = s.Parse(bytes.data(), n, false);
    if (!r.ok() || *r) return r;
    bytes = bytes.subspan(n);
  }
  return false;
}

errors::Result<DiagnosticDataTransmission> Decoder::Finish() {
  auto& s = *state_;
  if (s.finished) return errors::New("xml decoder already finished");
  s.finished = true;
  if (!s.head.empty() && !s.failure) {
    std::string head = std::move(s.head);
    auto r = FeedChecked(head);
    if (!r.ok()) return r.error();
  }
  if (!s.done) {
    auto r = s.Parse(nullptr, 0, true);
    if (!r.ok()) return r.error();
    if (!s.done) {
      // Expat reports a stream without any element as an error; this covers
      // anything else that ends before the first element is complete.
      return errors::Wrap(ErrInvalidXML, errors::New("unexpected end of input"));
    }
  }
  if (s.failure) return s.failure;
  return std::move(s.record);
}

errors::Result<DiagnosticDataTransmission> XMLDecode(const Reader& reader,
                                                     const DecodeLimits& limits) {
  Decoder d(limits);
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto n = reader(std::span<char>(buffer));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    auto done = d.Feed(std::span<const char>(buffer.data(), std::min(*n, buffer.size())));
    if (!done.ok()) return done.error();
    if (*done) break;
  }
  return d.Finish();
}

errors::Result<DiagnosticDataTransmission> XMLDecode(std::string_view bytes,
                                                     const DecodeLimits& limits) {
  Decoder d(limits);
  auto done = d.Feed(std::span<const char>(bytes.data(), bytes.size()));
  if (!done.ok()) return done.error();
  return d.Finish();
}

errors::Result<DiagnosticDataTransmission> XMLDecode(std::istream& in, const DecodeLimits& limits) {
  return XMLDecode(
      [&in](std::span<char> buffer) -> errors::Result<std::size_t> {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.bad()) return errors::New("cannot read xml stream");
        return static_cast<std::size_t>(in.gcount());
      },
      limits);
}

}  // namespace dpx::alarms
