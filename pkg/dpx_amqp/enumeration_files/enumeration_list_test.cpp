/*
 * Checks how enumeration lists are built from retrieved values, mainly through one table whose
 * rows give a field type, its inputs and the expected element or error text. The table test turns
 * each row into a one-field EnumerationV1 and a map of values by name, which the retriever reads,
 * then checks the single element. Further list tests cover several fields at once, where errors
 * are joined and a cause must stay recognisable. The last tests call VerifyType and
 * CalculateBitfield directly, before the list adds its prefixes, and read the captured log lines.
 * Messages are compared whole, so rewording one means changing it here too.
 */
#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"

#include <gtest/gtest.h>
#include <proton/binary.hpp>
#include <proton/uuid.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/convert/convert.h"
#include "pkg/logging/capture.h"

namespace dpx::dpx_amqp::enumeration_files {
namespace {

using proton::type_id;
using proton::value;

// Sub-fields of a bitfield are named s0, s1, …; the top-level field "f".
Field F(std::string name, std::string type, std::vector<Field> subs = {}) {
  // The parameters are taken by value and moved in, so a call can pass literals and a braced list
  // of sub-fields. Anything else a Field holds keeps its default.
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.fields = std::move(subs);
  return f;
}
// The index makes the name, so sub-field 2 is "s2". The table test stores its inputs under keys
// built the same way; if the two spellings differ, the retriever finds no value.
Field Sub(const std::string& type, std::size_t i) { return F("s" + std::to_string(i), type); }

// One row of the table, filled by position as an aggregate. A new member belongs at the end with a
// default, otherwise the values of the existing rows shift to other members. A row that needs
// want_type has to spell out sub_type before it, which is why so many rows carry a "".
struct Case {
  std::string what;
  std::string type;           // the field's type
  // Must not be empty. For a bitfield, input i goes to sub-field i; for other types only the first
  // one is used.
  std::vector<value> inputs;  // one value, or the sub-values of a bitfield
  // Set only to provoke the refusal of a wrong sub-field type, such as an "antivalent" inside
  // "booleans"; rows of other field types leave it empty.
  std::string sub_type = "";  // sub-field type of a bitfield ("" = the matching one)
  // The null default means the element is expected to be absent. That fits both a failed field and
  // one absent without error; want_error tells the two apart.
  type_id want_type = proton::NULL_TYPE;
  value want = value();         // compared when the type is not null
  // Compared even when empty, so a row that leaves it out also asserts that building the list gave
  // no error.
  std::string want_error = "";  // the list's whole error, "" for none
};

std::vector<Case> Cases() {
  // One more than the largest int64. The rows use two63 - 1 as the last unsigned value a timestamp
  // takes, arriving as a signed long, and two63 itself as the first one refused.
  const std::uint64_t two63 = 9223372036854775808ULL;
  // In the bitfield rows the first sub-field lands in the highest bits. True, false, true sets
  // bits 7 and 5: 128 + 32 = 160. The antivalents 1, 2, 3, 0 are the pairs 01 10 11 00, which is
  // 0x6C. In the row with an absent sub-value, the int 7 after it would be an error by itself, so
  // expecting none also shows that the absent value decides the result first. An enum text is
  // limited to the uint8 range, yet its element is a ulong: "7" passes, "256" does not.
  return {
      // Exact kinds pass unchanged, as their own AMQP type.
      {"boolean", "boolean", {value(true)}, "", proton::BOOLEAN, value(true)},
      {"ubyte", "ubyte", {value(std::uint8_t{200})}, "", proton::UBYTE, value(std::uint8_t{200})},
      {"ushort", "ushort", {value(std::uint16_t{7})}, "", proton::USHORT, value(std::uint16_t{7})},
      {"uint", "uint", {value(std::uint32_t{7})}, "", proton::UINT, value(std::uint32_t{7})},
      {"ulong", "ulong", {value(std::uint64_t{7})}, "", proton::ULONG, value(std::uint64_t{7})},
      {"byte", "byte", {value(std::int8_t{-7})}, "", proton::BYTE, value(std::int8_t{-7})},
      {"short", "short", {value(std::int16_t{-7})}, "", proton::SHORT, value(std::int16_t{-7})},
      {"int", "int", {value(std::int32_t{-7})}, "", proton::INT, value(std::int32_t{-7})},
      {"long", "long", {value(std::int64_t{-7})}, "", proton::LONG, value(std::int64_t{-7})},
      {"float", "float", {value(1.5f)}, "", proton::FLOAT, value(1.5f)},
      {"double", "double", {value(1.5)}, "", proton::DOUBLE, value(1.5)},
      {"string", "string", {value(std::string("x"))}, "", proton::STRING, value(std::string("x"))},
      {"symbol is written as string",
       "symbol",
       {value(std::string("x"))},
       "",
       proton::STRING,
       value(std::string("x"))},
      {"binary",
       "binary",
       {value(proton::binary("ab"))},
       "",
       proton::BINARY,
       value(proton::binary("ab"))},
      {"char takes a signed 32-bit code",
       "char",
       {value(std::int32_t{65})},
       "",
       proton::INT,
       value(std::int32_t{65})},
      {"timestamp signed",
       "timestamp",
       {value(std::int64_t{5})},
       "",
       proton::LONG,
       value(std::int64_t{5})},
      {"timestamp from unsigned up to 2^63-1",
       "timestamp",
       {value(two63 - 1)},
       "",
       proton::LONG,
       value(std::int64_t{9223372036854775807LL})},
      {"decimal32 passes any value unchanged",
       "decimal32",
       {value(std::uint16_t{3})},
       "",
       proton::USHORT,
       value(std::uint16_t{3})},
      {"null field is always absent", "null", {value(std::int32_t{1})}, "", proton::NULL_TYPE},
      {"absent value, no error", "uint", {value()}, "", proton::NULL_TYPE},

      // No widening or narrowing.
      {"signed 16-bit in ushort",
       "ushort",
       {value(std::int16_t{3})},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': enumeration_files: parser "
       "\"int16\" not found"},
      {"ushort in uint",
       "uint",
       {value(std::uint16_t{3})},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': enumeration_files: parser "
       "\"uint16\" not found"},
      {"float in double",
       "double",
       {value(1.5f)},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': enumeration_files: parser "
       "\"float32\" not found"},
      {"timestamp above 2^63-1",
       "timestamp",
       {value(two63)},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': enumeration_files: parser "
       "\"uint64\" not found"},

      // Texts are converted by the field's type.
      {"text 300 in ushort",
       "ushort",
       {value(std::string("300"))},
       "",
       proton::USHORT,
       value(std::uint16_t{300})},
      {"text 70000 in ushort",
       "ushort",
       {value(std::string("70000"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': failed to parse string "
       "'70000' as uint16: parsing \"70000\": value out of range"},
      {"text -1 in uint",
       "uint",
       {value(std::string("-1"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': failed to parse string '-1' "
       "as uint32: parsing \"-1\": invalid syntax"},
      {"text -5 in byte",
       "byte",
       {value(std::string("-5"))},
       "",
       proton::BYTE,
       value(std::int8_t{-5})},
      {"text in int out of range",
       "int",
       {value(std::string("2147483648"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': failed to parse string "
       "'2147483648' as int32: parsing \"2147483648\": value out of range"},
      {"text in timestamp",
       "timestamp",
       {value(std::string("-12"))},
       "",
       proton::LONG,
       value(std::int64_t{-12})},
      {"text in float rounds to 32 bits",
       "float",
       {value(std::string("0.1"))},
       "",
       proton::FLOAT,
       value(0.1f)},
      {"text in double",
       "double",
       {value(std::string("x1"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': failed to parse string 'x1' "
       "as float64: parsing \"x1\": invalid syntax"},
      {"text True in boolean",
       "boolean",
       {value(std::string("True"))},
       "",
       proton::BOOLEAN,
       value(true)},
      {"text yes in boolean",
       "boolean",
       {value(std::string("yes"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': failed to parse string 'yes' "
       "as bool: parsing \"yes\": invalid syntax"},
      {"char from one character is its code point as uint",
       "char",
       {value(std::string("\xc3\xa9"))},
       "",
       proton::UINT,
       value(std::uint32_t{233})},
      {"char from two characters",
       "char",
       {value(std::string("ab"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling primitive type: error parsing type for 'f': enumeration_files: too many "
       "runes in string"},
      {"char from empty text is absent", "char", {value(std::string(""))}, "", proton::NULL_TYPE},
      {"uuid text is kept",
       "uuid",
       {value(std::string("u-1"))},
       "",
       proton::STRING,
       value(std::string("u-1"))},

      // Enumerations.
      {"enum from ubyte",
       "enum",
       {value(std::uint8_t{7})},
       "",
       proton::UBYTE,
       value(std::uint8_t{7})},
      {"enum from text is ulong",
       "enum",
       {value(std::string("7"))},
       "",
       proton::ULONG,
       value(std::uint64_t{7})},
      {"enum from text above 255",
       "enum",
       {value(std::string("256"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling enum type: error parsing type for 'f': failed to parse string '256' as "
       "uint8: parsing \"256\": value out of range"},
      {"enum from int32",
       "enum",
       {value(std::int32_t{7})},
       "",
       proton::NULL_TYPE,
       value(),
       "error handling enum type: enumeration_files: parser \"int32\" not found"},
      {"enum absent", "enum", {value()}, "", proton::NULL_TYPE},

      // Bitfields.
      {"booleans true false true",
       "booleans",
       {value(true), value(false), value(true)},
       "",
       proton::UBYTE,
       value(std::uint8_t{160})},
      {"antivalents 1 2 3 0",
       "antivalents",
       {value(std::uint8_t{1}), value(std::uint8_t{2}), value(std::uint8_t{3}),
        value(std::uint8_t{0})},
       "",
       proton::UBYTE,
       value(std::uint8_t{0x6C})},
      {"antivalents from texts: \"1\" is a boolean spelling and sets bit 3",
       "antivalents",
       {value(std::string("1")), value(std::string("2")), value(std::string("3"))},
       "",
       proton::UBYTE,
       value(std::uint8_t{44})},
      {"booleans from spelled texts",
       "booleans",
       {value(std::string("true")), value(std::string("F"))},
       "",
       proton::UBYTE,
       value(std::uint8_t{0x80})},
      {"booleans with nine sub-fields", "booleans", std::vector<value>(9, value(true)), "",
       proton::NULL_TYPE, value(),
       "error during value conversion of booleans field: too many fields; booleans field with "
       "length 9 will not fit in uint8"},
      {"booleans with an absent sub-value",
       "booleans",
       {value(true), value(), value(7)},
       "",
       proton::NULL_TYPE},
      {"booleans with a boolean-typed antivalent",
       "booleans",
       {value(true)},
       "antivalent",
       proton::NULL_TYPE,
       value(),
       "error during value conversion of booleans field: booleans can only contain boolean type "
       "fields, not antivalent type fields"},
      {"antivalents with a boolean sub-field",
       "antivalents",
       {value(true)},
       "boolean",
       proton::NULL_TYPE,
       value(),
       "error during value conversion of antivalents field: antivalents can only contain "
       "antivalent type fields, not boolean type fields"},
      {"bitfield text that is no number",
       "booleans",
       {value(std::string("x"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error during value conversion of booleans field: error parsing type for 's0': parsing "
       "\"x\": invalid syntax"},
      {"bitfield negative text",
       "antivalents",
       {value(std::string("-2"))},
       "",
       proton::NULL_TYPE,
       value(),
       "error during value conversion of antivalents field: value -2 is out of range for uint8"},
      {"bitfield int16 sub-value",
       "booleans",
       {value(std::int16_t{1})},
       "",
       proton::NULL_TYPE,
       value(),
       "error during value conversion of booleans field: enumeration_files: parser \"int16\" not "
       "found"},

      {"unsupported type",
       "float16",
       {value(1.5f)},
       "",
       proton::NULL_TYPE,
       value(),
       "unsupported field type float16"},
  };
}

// Runs each row as a list of exactly one field, so want_error is that field's whole message with
// no other error joined to it.
TEST(MakeEnumerationListTest, EachFieldTypeTakesItsExactKindOrConvertsText) {
  logging::ScopedCapture capture;  // keeps the error lines of kept texts out of the output
  for (const Case& c : Cases()) {
    // All rows share one test body, so the trace is what names the failing row in the output.
    SCOPED_TRACE(c.what);
    Field field = F("f", c.type);
    std::map<std::string, value> values;
    if (c.type == "booleans" || c.type == "antivalents") {
      // An empty sub_type picks the kind the bitfield accepts: "boolean" for "booleans",
      // "antivalent" for "antivalents".
      const std::string sub =
          !c.sub_type.empty() ? c.sub_type : (c.type == "booleans" ? "boolean" : "antivalent");
      // Adds as many sub-fields as there are inputs, without a limit of 8 or 4, so the row with
      // nine booleans really reaches the length check. The field's own name "f" gets no value
      // here, since a bitfield is read through its sub-fields.
      for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        field.fields.push_back(Sub(sub, i));
        values["s" + std::to_string(i)] = c.inputs[i];
      }
    } else {
      // Throws std::out_of_range on a row without inputs instead of reading past the end of the
      // vector.
      values["f"] = c.inputs.at(0);
    }
    EnumerationV1 e;
    e.fields = {field};
    // The lookup by at() throws for a name that was not stored, so asking for a wrong name cannot
    // pass as an absent value. Absent inputs are stored as null values on purpose.
    auto [list, err] = MakeEnumerationList(
        [&](const std::string& name) -> errors::Result<value> { return values.at(name); }, e);
    // Guards the list[0] reads below. Being an ASSERT, it leaves the whole test, so the rows after
    // a failing one are not run; the EXPECT checks let the loop go on.
    ASSERT_EQ(list.size(), 1u);
    // An empty error is turned into "" so that success and failure rows go through the same
    // comparison.
    EXPECT_EQ(err ? err.Message() : "", c.want_error);
    // The kind is checked by itself because it is part of the wire format: a 7 that arrives as
    // uint where ulong is wanted must fail. The type name is printed to make a mismatch readable.
    EXPECT_EQ(list[0].type(), c.want_type) << proton::type_name(list[0].type());
    // A null element has no content to compare; its type was already checked above.
    if (c.want_type != proton::NULL_TYPE) {
      EXPECT_EQ(list[0], c.want);
    }
  }
}

// Puts two failing fields between two good ones: "b" gets a ushort for a uint, and "c" has an
// unknown type. The good values must keep their positions 0 and 3, since the reader of the list
// goes by position.
TEST(MakeEnumerationListTest, AFailedFieldLeavesANullAndTheOthersStay) {
  EnumerationV1 e;
  e.fields = {F("a", "ushort"), F("b", "uint"), F("c", "weird"), F("d", "int")};
  const std::map<std::string, value> values{{"a", value(std::uint16_t{1})},
                                            {"b", value(std::uint16_t{2})},
                                            {"d", value(std::int32_t{4})}};
  auto [list, err] = MakeEnumerationList(
      [&](const std::string& name) -> errors::Result<value> {
        auto it = values.find(name);
        // "c" has no entry and so comes back as null. Its type is still reported as unsupported,
        // which shows that an absent value does not hide an unknown type.
        return it == values.end() ? value() : it->second;
      },
      e);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], value(std::uint16_t{1}));
  EXPECT_TRUE(list[1].empty());
  EXPECT_TRUE(list[2].empty());
  EXPECT_EQ(list[3], value(std::int32_t{4}));
  // The joined messages are separated by a newline and follow field order, "b" before "c".
  EXPECT_EQ(err.Message(),
            "error handling primitive type: error parsing type for 'b': enumeration_files: parser "
            "\"uint16\" not found\nunsupported field type weird");
  // The sentinel must be found although it sits under the prefixes for 'b' and is joined with an
  // unrelated error.
  EXPECT_TRUE(errors::Is(err, ErrParserNotFound));
}

// Uses one field for each of the three ways a value is handled, primitive, enum and bitfield,
// because each puts its own prefix before the cause. For the bitfield the message names the
// sub-field c0, as that is what was being retrieved.
TEST(MakeEnumerationListTest, RetrieverFailuresNameTheFieldAndKeepTheirCause) {
  // Kept in a variable so that the errors::Is check at the end can look for the same error the
  // retriever returned.
  const errors::Error boom = errors::New("boom");
  EnumerationV1 e;
  e.fields = {F("a", "uint"), F("b", "enum"), F("c", "booleans", {F("c0", "boolean")})};
  auto [list, err] = MakeEnumerationListWithRetriever(
      [&](const Field&) -> errors::Result<value> { return boom; }, e);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(err.Message(),
            "error handling primitive type: error retrieving measurement 'a': boom\n"
            "error handling enum type: error retrieving measurement 'b': boom\n"
            "error during value conversion of booleans field: error retrieving value for c0: "
            "boom");
  EXPECT_TRUE(errors::Is(err, boom));
}

// Follows one value, 2^63, through both steps: the failed conversion to int64 appears only in the
// debug line, while the returned error names the kind, uint64. The message lacks the "error
// parsing type for" prefix seen in the table, because VerifyType is called without the list around
// it.
TEST(VerifyTypeTest, TimestampAboveInt64IsAParserNotFoundAfterTheBoundsInTheDebugLine) {
  logging::ScopedCapture capture;
  auto r = VerifyType(value(std::uint64_t{9223372036854775808ULL}), F("t", "timestamp"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrParserNotFound));
  EXPECT_EQ(r.error().Message(), "enumeration_files: parser \"uint64\" not found");
  // Held in a local so that the iterator found below stays valid while it is used.
  const auto entries = capture->Entries();
  const auto line =
      std::find_if(entries.begin(), entries.end(), [](const logging::CapturedEntry& e) {
        return e.level == logging::Level::kDebug &&
               e.message == "failed to assert type for field t. attempting to parse instead.";
      });
  // Stops the test if the line was not logged, since dereferencing the end iterator below would be
  // undefined.
  ASSERT_NE(line, entries.end());
  EXPECT_EQ(line->fields.at("error"),
            "convert: exceeds bounds of target type: in of 9223372036854775808 is above upper "
            "boundary of int64");
}

// Both calls succeed although they log at error level: the value is handed on as it came, and the
// log line is the only sign of it. The text "[1]" in a "list" field first fails the type check,
// giving the debug line, and is then kept as text.
TEST(VerifyTypeTest, LogsWhatItPassesOrKeepsWithoutCasting) {
  logging::ScopedCapture capture;
  ASSERT_TRUE(VerifyType(value(std::uint16_t{3}), F("d", "decimal64")).ok());
  ASSERT_TRUE(VerifyType(value(std::string("[1]")), F("l", "list")).ok());
  // Each count must be exactly 1, so a message logged twice fails as well as a missing one. The
  // texts carry the type or field name, which keeps the two calls apart.
  EXPECT_EQ(capture->Count(logging::Level::kError,
                           "AMQP type 'decimal64' in field 'd' is currently unsupported, returning "
                           "value 3 without casting"),
            1);
  EXPECT_EQ(capture->Count(logging::Level::kError,
                           "AMQP type 'list' was unexpected in an enumeration message. Returning "
                           "[1] without casting"),
            1);
  EXPECT_EQ(capture->Count(logging::Level::kDebug,
                           "failed to assert type for field l. attempting to parse instead."),
            1);
}

// The retriever would succeed, so the error can only come from the type of the field itself, which
// is neither "booleans" nor "antivalents".
TEST(CalculateBitfieldTest, RefusesOtherFieldTypes) {
  auto r = CalculateBitfield([](const Field&) -> errors::Result<value> { return value(true); },
                             F("x", "boolean"));
  // Reading error() below makes sense only for a failed result, so a success ends the test here.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "only booleans or antivalents can be compressed to a bitfield, not boolean");
}

}  // namespace
}  // namespace dpx::dpx_amqp::enumeration_files
