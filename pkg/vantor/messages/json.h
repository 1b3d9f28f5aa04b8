// The JSON spelling VT expects, written straight into a byte buffer.
//
// Strings are escaped the way VT's reference peers do: control characters,
// quote and backslash as JSON requires, "<", ">" and "&" as \u003c, \u003e,
// \u0026, U+2028/U+2029 escaped, and invalid UTF-8 replaced by \ufffd.
// 32-bit floats take their shortest round-trip decimal form, without exponent
// from 1e-6 up to 1e21.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace dpx::vantor::messages::json {

void AppendString(std::string& out, std::string_view s);

// Fails for NaN and infinities, which JSON cannot carry.
errors::Error AppendFloat32(std::string& out, float value);

void AppendUint(std::string& out, std::uint64_t value);

// Standard Base64 alphabet with "=" padding, in quotes.
void AppendBase64String(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace dpx::vantor::messages::json
