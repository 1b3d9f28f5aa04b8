/*
 * Turns the fields of an enumeration file into a list of AMQP values, one element per field and in
 * field order. A retriever supplies the raw value of a field, and the field's type name then
 * selects the path: a rule table for the AMQP type names, a separate routine for enums, and bit
 * packing for booleans and antivalents. Values that already have the right kind pass through,
 * while texts are parsed into it. A field that fails leaves a null element and adds to the joined
 * error, so positions in the list never shift.
 */
#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"

#include <fmt/format.h>
#include <proton/types.hpp>

#include <array>
#include <optional>
#include <sstream>
#include <string_view>

#include "pkg/convert/convert.h"
#include "pkg/logging/logger.h"

namespace dpx::dpx_amqp::enumeration_files {

const errors::Error ErrParserNotFound = errors::New("enumeration_files: parser not found");
const errors::Error ErrTooManyRunesInString =
    errors::New("enumeration_files: too many runes in string");

// Names the kind in the message and hands ErrParserNotFound over as the cause, so callers can test
// for the sentinel instead of comparing texts.
errors::Error ParserNotFoundError::Error() const {
  return errors::Compose(fmt::format("enumeration_files: parser \"{}\" not found", Type),
                         {ErrParserNotFound});
}

namespace {

// Selects how Verify treats a value before any text conversion is tried.
enum class Check {
  kExact,      // the value must have exactly the required kind
  kAny,        // passed unchanged (decimal types)
  kNull,       // the element is always absent
  kTimestamp,  // signed 64-bit; an unsigned 64-bit value that fits is turned signed
};

// Selects the parser ConvertByRule uses for a text. kKept and kNone have no parser: both return
// the text unchanged and log an error.
enum class Conversion { kUnsigned, kSigned, kFloat, kBool, kChar, kKept, kNone };

// One AMQP type name of a field: the kind a typed value must have and how a
// text becomes one.
struct TypeRule {
  std::string_view name;
  Check check;
  // Read for kExact and kTimestamp alone; rules with another check carry NULL_TYPE here as a
  // filler.
  proton::type_id required;
  Conversion conversion;
  // Width for the unsigned, signed and float conversions, 0 where it has no meaning. ConvertByRule
  // takes an integer width other than 8, 16 or 32 as 64, so a new row needs the right number here.
  int bits;
};

// Fixed for the life of the process; a field's type is looked up here on
// every list, so it is a flat table of the 24 names.
constexpr std::array<TypeRule, 24> kTypeRules{{
    {"null", Check::kNull, proton::NULL_TYPE, Conversion::kNone, 0},
    {"boolean", Check::kExact, proton::BOOLEAN, Conversion::kBool, 0},
    {"ubyte", Check::kExact, proton::UBYTE, Conversion::kUnsigned, 8},
    {"ushort", Check::kExact, proton::USHORT, Conversion::kUnsigned, 16},
    {"uint", Check::kExact, proton::UINT, Conversion::kUnsigned, 32},
    {"ulong", Check::kExact, proton::ULONG, Conversion::kUnsigned, 64},
    {"byte", Check::kExact, proton::BYTE, Conversion::kSigned, 8},
    {"short", Check::kExact, proton::SHORT, Conversion::kSigned, 16},
    {"int", Check::kExact, proton::INT, Conversion::kSigned, 32},
    {"long", Check::kExact, proton::LONG, Conversion::kSigned, 64},
    {"float", Check::kExact, proton::FLOAT, Conversion::kFloat, 32},
    {"double", Check::kExact, proton::DOUBLE, Conversion::kFloat, 64},
    {"decimal32", Check::kAny, proton::NULL_TYPE, Conversion::kKept, 0},
    {"decimal64", Check::kAny, proton::NULL_TYPE, Conversion::kKept, 0},
    {"decimal128", Check::kAny, proton::NULL_TYPE, Conversion::kKept, 0},
    {"char", Check::kExact, proton::INT, Conversion::kChar, 0},
    {"timestamp", Check::kTimestamp, proton::LONG, Conversion::kSigned, 64},
    {"uuid", Check::kExact, proton::UUID, Conversion::kKept, 0},
    {"binary", Check::kExact, proton::BINARY, Conversion::kKept, 0},
    {"string", Check::kExact, proton::STRING, Conversion::kNone, 0},
    {"symbol", Check::kExact, proton::STRING, Conversion::kNone, 0},
    {"list", Check::kExact, proton::LIST, Conversion::kKept, 0},
    {"map", Check::kExact, proton::MAP, Conversion::kKept, 0},
    {"array", Check::kExact, proton::LIST, Conversion::kKept, 0},
}};

// Compares names exactly, with case. A null result is not yet an error: the list builder goes on
// to try enum, booleans and antivalents, which are deliberately absent from the table.
const TypeRule* FindRule(std::string_view type) {
  for (const auto& r : kTypeRules) {
    if (r.name == type) return &r;
  }
  return nullptr;
}

// The value printed as %v would: numbers in decimal, texts as they are.
std::string Printed(const proton::value& v) {
  switch (v.type()) {
    case proton::STRING:
      return proton::get<std::string>(v);
    case proton::NULL_TYPE:
      return "<nil>";
    default: {
      std::ostringstream out;
      out << v;
      return out.str();
    }
  }
}

template <typename T>
proton::value Of(T v) {
  return proton::value(v);
}

// The code points of a UTF-8 text, up to two; an invalid byte counts as one
// character U+FFFD.
std::size_t DecodeRunes(std::string_view s, std::uint32_t& first) {
  // Counting stops at two because the caller just needs to know whether there is more than one
  // character. For an empty text first is left untouched.
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size() && count < 2) {
    const auto b = static_cast<unsigned char>(s[i]);
    // These defaults stand for an invalid byte: U+FFFD, and a step of one byte so that decoding
    // resumes right behind it.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    // Tests the bound before reading, so a sequence cut off at the end of the text counts as
    // invalid instead of being read past.
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
      // For example, C3 A9 gives (3 << 6) | 0x29 = 0xE9. Lead bytes C0 and C1 are excluded by the
      // range above, since they could encode nothing but characters that fit in one byte.
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
      // Refuses overlong forms and surrogates: E0 80 80 would decode to 0, which belongs in one
      // byte. The length falls back to 1, so the following bytes are judged on their own.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        len = 1;
      }
    } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
      // Below 0x10000 the form is overlong, and above 0x10FFFF there is no Unicode character; F4
      // 90 80 80 would give 0x110000.
      if (cp < 0x10000 || cp > 0x10FFFF) {
        cp = 0xFFFD;
        len = 1;
      }
    }
    if (count == 0) first = cp;
    ++count;
    i += len;
  }
  return count;
}

// T decides the range and the AMQP kind of the result, while bits appears in the message alone.
// The two must agree, or the error names the wrong width.
template <typename T>
errors::Result<proton::value> ParsedUnsigned(const std::string& text, int bits) {
  auto r = convert::ParseUnsigned<T>(text);
  if (!r.ok()) {
    return errors::Compose(
        fmt::format("failed to parse string '{}' as uint{}: {}", text, bits, r.error().Message()),
        {r.error()});
  }
  return proton::value(*r);
}

template <typename T>
errors::Result<proton::value> ParsedSigned(const std::string& text, int bits) {
  auto r = convert::ParseSigned<T>(text);
  if (!r.ok()) {
    return errors::Compose(
        fmt::format("failed to parse string '{}' as int{}: {}", text, bits, r.error().Message()),
        {r.error()});
  }
  return proton::value(*r);
}

template <typename T>
errors::Result<proton::value> ParsedFloat(const std::string& text, int bits) {
  auto r = convert::ParseFloat<T>(text);
  if (!r.ok()) {
    return errors::Compose(
        fmt::format("failed to parse string '{}' as float{}: {}", text, bits, r.error().Message()),
        {r.error()});
  }
  return proton::value(*r);
}

// Parses a text into the kind its rule asks for. It does not look at the rule's check, which is
// the business of Verify.
errors::Result<proton::value> ConvertByRule(const TypeRule& rule, const std::string& text) {
  switch (rule.conversion) {
    case Conversion::kUnsigned:
      switch (rule.bits) {
        case 8:
          return ParsedUnsigned<std::uint8_t>(text, 8);
        case 16:
          return ParsedUnsigned<std::uint16_t>(text, 16);
        case 32:
          return ParsedUnsigned<std::uint32_t>(text, 32);
        default:
          return ParsedUnsigned<std::uint64_t>(text, 64);
      }
    case Conversion::kSigned:
      switch (rule.bits) {
        case 8:
          return ParsedSigned<std::int8_t>(text, 8);
        case 16:
          return ParsedSigned<std::int16_t>(text, 16);
        case 32:
          return ParsedSigned<std::int32_t>(text, 32);
        default:
          return ParsedSigned<std::int64_t>(text, 64);
      }
    case Conversion::kFloat:
      if (rule.bits == 32) return ParsedFloat<float>(text, 32);
      return ParsedFloat<double>(text, 64);
    case Conversion::kBool: {
      auto b = ParseBool(text);
      if (!b.ok()) {
        return errors::Compose(
            fmt::format("failed to parse string '{}' as bool: {}", text, b.error().Message()),
            {b.error()});
      }
      return proton::value(*b);
    }
    case Conversion::kChar: {
      // An empty text is an absent character and gives a null value, not an error.
      if (text.empty()) return proton::value();
      std::uint32_t cp = 0;
      // More than one code point is refused rather than cut to the first. "A" gives 65, and "AB"
      // ends here.
      if (DecodeRunes(text, cp) > 1) return ErrTooManyRunesInString;
      return proton::value(cp);
    }
    case Conversion::kKept:
    case Conversion::kNone:
      break;
  }
  // Reached for kKept and kNone. The text still goes out as a string, so such a field does not
  // fail; the log line is the sole sign that its type was not honoured.
  logging::Error(fmt::format(
      "AMQP type '{}' was unexpected in an enumeration message. Returning {} without casting",
      rule.name, text));
  return proton::value(text);
}

}  // namespace

// These names go into error messages and debug lines. They describe the width of the value held,
// such as uint8 for an AMQP ubyte, and not the type name used in the enumeration file.
std::string KindName(const proton::value& value) {
  switch (value.type()) {
    case proton::NULL_TYPE:
      return "null";
    case proton::BOOLEAN:
      return "bool";
    case proton::UBYTE:
      return "uint8";
    case proton::USHORT:
      return "uint16";
    case proton::UINT:
      return "uint32";
    case proton::ULONG:
      return "uint64";
    case proton::BYTE:
      return "int8";
    case proton::SHORT:
      return "int16";
    case proton::INT:
      return "int32";
    case proton::LONG:
      return "int64";
    case proton::FLOAT:
      return "float32";
    case proton::DOUBLE:
      return "float64";
    case proton::STRING:
      return "string";
    case proton::BINARY:
      return "bytes";
    case proton::UUID:
      return "uuid";
    case proton::LIST:
      return "list";
    case proton::MAP:
      return "map";
    default:
      return proton::type_name(value.type());
  }
}

// Accepts a closed set of spellings: "True" and "TRUE" pass, while "tRUE" or "yes" give a syntax
// error. Surrounding blanks are not trimmed.
errors::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return convert::internal::ParseFailure(text, convert::ErrSyntax);
}

// Goes straight to the conversion without the check in Verify. The type "null" therefore returns
// the text here, where VerifyType would give a null value.
errors::Result<proton::value> ConvertText(const std::string& type, const std::string& text) {
  const TypeRule* rule = FindRule(type);
  if (rule == nullptr) return errors::Errorf("unsupported field type {}", type);
  return ConvertByRule(*rule, text);
}

namespace {

// VerifyType for a known rule, taking the value over: the common case (the
// value already has its kind) hands it on without a copy.
errors::Result<proton::value> Verify(proton::value&& value, const TypeRule& rule,
                                     const Field& field) {
  errors::Error check_error;
  switch (rule.check) {
    case Check::kNull:
      // The incoming value is dropped whatever its kind.
      return proton::value();
    case Check::kAny:
      logging::Error(fmt::format(
          "AMQP type '{}' in field '{}' is currently unsupported, returning value {} without "
          "casting",
          rule.name, field.name, Printed(value)));
      return std::move(value);
    case Check::kTimestamp:
      // An unsigned 64-bit value cannot match the required LONG, so it is converted here first.
      // 1000 becomes a signed 1000, while 2^63 is one too large and takes the error path.
      if (value.type() == proton::ULONG) {
        auto signed_value = convert::Uint64ToInt64(proton::get<std::uint64_t>(value));
        if (signed_value.ok()) return proton::value(*signed_value);
        // Too large for a timestamp: not a text either, so it ends as a
        // parser not found below, the bounds error in the debug line.
        check_error = signed_value.error();
        break;
      }
      // Other kinds are treated as under kExact: a LONG is returned as it is, and a text is parsed
      // as a signed 64-bit number.
      [[fallthrough]];
    case Check::kExact:
      if (value.type() == rule.required) return std::move(value);
      break;
  }
  // The level is tested first so that the message is not formatted for nothing; this path is taken
  // for every value that arrives as text.
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug(
        fmt::format("failed to assert type for field {}. attempting to parse instead.", field.name),
        {{"error", check_error ? check_error.Message()
                               : fmt::format("value of kind {} is not of type {}", KindName(value),
                                             rule.name)}});
  }
  // Numbers are not converted between widths. A uint32 value 5 in a ubyte field fails here,
  // although the text "5" would be parsed.
  if (value.type() != proton::STRING) return ParserNotFoundError{KindName(value)}.Error();
  return ConvertByRule(rule, proton::get<std::string>(value));
}

}  // namespace

errors::Result<proton::value> VerifyType(const proton::value& value, const Field& field) {
  const TypeRule* rule = FindRule(field.type);
  if (rule == nullptr) return errors::Errorf("unsupported field type {}", field.type);
  // Verify takes its argument over, so the caller's const value is copied first.
  return Verify(proton::value(value), *rule, field);
}

// Packs the sub-fields into one uint8, the first of them in the highest bits. The types and values
// are checked as the loop reaches them, so the retriever may already have been called for earlier
// sub-fields when an error is returned.
errors::Result<proton::value> CalculateBitfield(const FieldRetriever& retriever,
                                                const Field& field) {
  const bool booleans = field.type == "booleans";
  if (!booleans && field.type != "antivalents") {
    return errors::Errorf("only booleans or antivalents can be compressed to a bitfield, not {}",
                          field.type);
  }
  // Eight flags of one bit or four antivalents of two bits both fill the byte. Fewer sub-fields
  // are allowed and leave the low bits zero.
  const int length = booleans ? 8 : 4;
  if (field.fields.size() > static_cast<std::size_t>(length)) {
    return errors::Errorf("too many fields; {} field with length {} will not fit in uint8",
                          field.type, field.fields.size());
  }
  const std::string_view sub_type = booleans ? "boolean" : "antivalent";
  unsigned result = 0;
  for (std::size_t i = 0; i < field.fields.size(); ++i) {
    const Field& sub = field.fields[i];
    if (sub.type != sub_type) {
      return errors::Errorf("{} can only contain {} type fields, not {} type fields", field.type,
                            sub_type, sub.type);
    }
    auto fetched = retriever(sub);
    if (!fetched.ok()) {
      return errors::Compose(
          fmt::format("error retrieving value for {}: {}", sub.name, fetched.error().Message()),
          {fetched.error()});
    }
    const proton::value& v = *fetched;
    // Position counted from the low end: with eight slots, index 0 gets 7 and index 2 gets 5.
    const unsigned p = static_cast<unsigned>(length) - 1 - static_cast<unsigned>(i);
    std::optional<bool> flag;
    std::optional<std::uint8_t> bits;
    switch (v.type()) {
      case proton::NULL_TYPE:
        // One absent sub-field makes the whole bitfield null, because a zero bit could not be told
        // from a real false. Sub-fields after it are neither fetched nor checked.
        return proton::value();
      case proton::BOOLEAN:
        flag = proton::get<bool>(v);
        break;
      case proton::UBYTE:
        bits = proton::get<std::uint8_t>(v);
        break;
      case proton::STRING: {
        const auto& text = proton::get<std::string>(v);
        if (auto b = ParseBool(text); b.ok()) {
          flag = *b;
          break;
        }
        auto n = convert::ParseSigned<std::int8_t>(text);
        if (!n.ok()) {
          return errors::Compose(
              fmt::format("error parsing type for '{}': {}", sub.name, n.error().Message()),
              {n.error()});
        }
        if (*n < 0) return errors::Errorf("value {} is out of range for uint8", *n);
        bits = static_cast<std::uint8_t>(*n);
        break;
      }
      default:
        return ParserNotFoundError{KindName(v)}.Error();
    }
    if (flag.has_value()) {
      // For booleans with the first and third true and the rest false, bits 7 and 5 are set: 128 +
      // 32 = 160.
      if (*flag) result |= 1u << p;
    } else {
      // Keeps the low two bits of the value. Antivalents held as uint8 1 and 2 in the first two
      // places give (1 << 6) | (2 << 4) = 96.
      result |= (static_cast<unsigned>(*bits) & 3u) << (2 * p);
    }
  }
  return proton::value(static_cast<std::uint8_t>(result & 0xFFu));
}

namespace {

// A field of one of the AMQP type names.
errors::Result<proton::value> Primitive(const FieldRetriever& retriever, const TypeRule& rule,
                                        const Field& field) {
  auto fetched = retriever(field);
  if (!fetched.ok()) {
    return errors::Compose(
        fmt::format("error retrieving measurement '{}': {}", field.name, fetched.error().Message()),
        {fetched.error()});
  }
  // Absence is legal for a field, so it is answered before Verify, whose exact check would refuse
  // a null kind.
  if (fetched->empty()) return proton::value();
  // The fetched value is moved from here and must not be read afterwards.
  auto verified = Verify(std::move(*fetched), rule, field);
  if (!verified.ok()) {
    return errors::Compose(
        fmt::format("error parsing type for '{}': {}", field.name, verified.error().Message()),
        {verified.error()});
  }
  return verified;
}

// Accepts a ubyte, a text holding a number that fits uint8, or null. The value is not compared
// with the entries listed in the field's enum, so an unlisted number passes.
errors::Result<proton::value> Enum(const FieldRetriever& retriever, const Field& field) {
  auto fetched = retriever(field);
  if (!fetched.ok()) {
    return errors::Compose(
        fmt::format("error retrieving measurement '{}': {}", field.name, fetched.error().Message()),
        {fetched.error()});
  }
  const proton::value& v = *fetched;
  switch (v.type()) {
    case proton::NULL_TYPE:
    case proton::UBYTE:
      // Both kinds go out unchanged, so a ubyte enum stays a ubyte, unlike the text case below.
      return v;
    case proton::STRING: {
      const auto& text = proton::get<std::string>(v);
      auto n = convert::ParseUnsigned<std::uint8_t>(text);
      if (!n.ok()) {
        errors::Error cause = errors::Compose(
            fmt::format("failed to parse string '{}' as uint8: {}", text, n.error().Message()),
            {n.error()});
        return errors::Compose(
            fmt::format("error parsing type for '{}': {}", field.name, cause.Message()), {cause});
      }
      // A text enum travels as ulong, as the shore has always received it.
      return proton::value(static_cast<std::uint64_t>(*n));
    }
    default:
      return ParserNotFoundError{KindName(v)}.Error();
  }
}

// Puts the prefix before the message and keeps the original error as cause, so sentinels further
// down can still be found.
errors::Error Prefixed(std::string_view prefix, const errors::Error& cause) {
  return errors::Compose(fmt::format("{}{}", prefix, cause.Message()), {cause});
}

}  // namespace

// Processes every field even after a failure, so one call reports all failing fields. The caller
// gets list and error together and has to look at both: with three fields and the second failing,
// the list is value, null, value.
EnumerationListResult MakeEnumerationListWithRetriever(const FieldRetriever& retriever,
                                                       const EnumerationV1& e) {
  EnumerationListResult out;
  out.list.reserve(e.fields.size());
  std::vector<errors::Error> failures;
  for (const Field& field : e.fields) {
    errors::Result<proton::value> element = proton::value();
    errors::Error failure;
    // The rule table comes first, then the composite types. "antivalent" is valid inside
    // antivalents but has no branch here, so as a field of its own it is unsupported.
    if (const TypeRule* rule = FindRule(field.type)) {
      element = Primitive(retriever, *rule, field);
      if (!element.ok()) failure = Prefixed("error handling primitive type: ", element.error());
    } else if (field.type == "enum") {
      element = Enum(retriever, field);
      if (!element.ok()) failure = Prefixed("error handling enum type: ", element.error());
    } else if (field.type == "booleans" || field.type == "antivalents") {
      element = CalculateBitfield(retriever, field);
      if (!element.ok()) {
        failure = Prefixed(fmt::format("error during value conversion of {} field: ", field.type),
                           element.error());
      }
    } else {
      failure = errors::Errorf("unsupported field type {}", field.type);
    }
    if (failure) {
      failures.push_back(std::move(failure));
      // The null element holds the place of the failed field; without it, later values would move
      // to the wrong position.
      out.list.emplace_back();
    } else {
      out.list.push_back(std::move(element).value());
    }
  }
  out.error = errors::Join(failures);
  return out;
}

EnumerationListResult MakeEnumerationList(const NameRetriever& retriever, const EnumerationV1& e) {
  // Adapts a lookup by name to one by field. Capturing the retriever by reference is enough, as
  // the lambda is used during this call and not stored.
  return MakeEnumerationListWithRetriever(
      [&retriever](const Field& field) { return retriever(field.name); }, e);
}

}  // namespace dpx::dpx_amqp::enumeration_files
