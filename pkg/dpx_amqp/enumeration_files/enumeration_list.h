// Building of enumeration lists: the flat, typed value list of a shore
// measurement or counter message, laid out by an enumeration file.
//
// The shore reads the list by position and by AMQP type, so the element types
// are wire format: every field takes only its exact value kind (a ushort
// value in a "uint" field is an error, never widened), except that texts are
// converted by the field's type.
//
//   auto [list, err] = MakeEnumerationList(
//       [&](const std::string& name) -> errors::Result<proton::value> { ... }, file);
//
// A failed field never stops the others: its element is null and its error
// is joined into the result.
#pragma once

#include <proton/value.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/errors/result.h"
#include "pkg/kdamqp/message_builder.h"

namespace dpx::dpx_amqp::enumeration_files {

// Fetches the value of a name; an absent value is a null proton::value.
using NameRetriever = std::function<errors::Result<proton::value>(const std::string& name)>;
// Fetches the value of a field; an absent value is a null proton::value.
using FieldRetriever = std::function<errors::Result<proton::value>(const Field& field)>;

struct EnumerationListResult {
  kdamqp::List list;    // one element per top-level field, in field order
  errors::Error error;  // the failed fields' errors joined in field order; empty when none
};

// Retrieves by the field's name (bitfield sub-fields by theirs).
EnumerationListResult MakeEnumerationList(const NameRetriever& retriever, const EnumerationV1& e);
EnumerationListResult MakeEnumerationListWithRetriever(const FieldRetriever& retriever,
                                                       const EnumerationV1& e);

// Packs the sub-fields of a "booleans" (8 bits, first sub-field the most
// significant bit) or "antivalents" (4 two-bit values) field into one ubyte.
// An absent sub-value makes the whole value absent, without error.
errors::Result<proton::value> CalculateBitfield(const FieldRetriever& retriever,
                                                const Field& field);

// Checks a value against the field's AMQP type name and converts a text
// value by it. `field.type` must be one of the AMQP type names.
errors::Result<proton::value> VerifyType(const proton::value& value, const Field& field);

// Recognises every "parser not found" error.
extern const errors::Error ErrParserNotFound;
// "enumeration_files: too many runes in string".
extern const errors::Error ErrTooManyRunesInString;

// A value whose kind the field cannot take (and that is not a text).
struct ParserNotFoundError {
  std::string Type;  // the value's kind, e.g. "int16"
  // "enumeration_files: parser \"int16\" not found", recognised by
  // errors::Is(err, ErrParserNotFound).
  errors::Error Error() const;
};

// The name of a value's kind as errors print it: "bool", "uint8" … "int64",
// "float32", "float64", "string", "bytes", "uuid", "list", "map", "null", or
// the AMQP type name for other kinds.
std::string KindName(const proton::value& value);

// The texts read as booleans in "boolean" fields and inside bitfields:
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False".
errors::Result<bool> ParseBool(std::string_view text);

// The text conversion of an AMQP type name (the value a text becomes in a
// field of that type); a null value for an empty "char" text.
errors::Result<proton::value> ConvertText(const std::string& type, const std::string& text);

}  // namespace dpx::dpx_amqp::enumeration_files
