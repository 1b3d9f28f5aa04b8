// Fuzzes the building of typed enumeration lists: random fields of random
// types (bitfields with random sub-fields among them) filled by a retriever
// that hands back random values of every kind, texts included, or fails.
//
// Properties beyond "no crash, no leak":
// - the list has one element per field, and building it again from the same
//   values gives the same list and the same errors;
// - a field of an exact AMQP type given a value of exactly that kind keeps the
//   value unchanged, without an error; a "null" field is always absent;
// - a bitfield whose sub-values are all flags (booleans) or all ubytes
//   (antivalents) packs to the value computed here bit by bit.
#include <fuzzer/FuzzedDataProvider.h>
#include <proton/binary.hpp>
#include <proton/error.hpp>
#include <proton/map.hpp>
#include <proton/symbol.hpp>
#include <proton/timestamp.hpp>
#include <proton/types.hpp>
#include <proton/uuid.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"
#include "pkg/logging/logger.h"
#include "tests/fuzz/property.h"

namespace ef = dpx::dpx_amqp::enumeration_files;

namespace {

using dpx::fuzz::Check;

std::string Text(const dpx::errors::Error& e) { return e ? e.Message() : std::string(); }

struct ExactType {
  const char* name;
  proton::type_id kind;
};
// The field types whose values must have exactly one kind and pass unchanged.
constexpr std::array<ExactType, 15> kExact{{
    {"boolean", proton::BOOLEAN},
    {"ubyte", proton::UBYTE},
    {"ushort", proton::USHORT},
    {"uint", proton::UINT},
    {"ulong", proton::ULONG},
    {"byte", proton::BYTE},
    {"short", proton::SHORT},
    {"int", proton::INT},
    {"long", proton::LONG},
    {"float", proton::FLOAT},
    {"double", proton::DOUBLE},
    {"uuid", proton::UUID},
    {"binary", proton::BINARY},
    {"string", proton::STRING},
    {"list", proton::LIST},
}};
constexpr std::array<const char*, 14> kOtherTypes{
    "null", "decimal32", "decimal64", "decimal128", "char",        "timestamp", "symbol",
    "map",  "array",     "enum",      "booleans",   "antivalents", "boolean",   "antivalent",
};

// A text that is often a number, a flag or a character, sometimes anything.
std::string RandomText(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return std::to_string(in.ConsumeIntegral<std::int64_t>());
    case 1:
      return std::to_string(in.ConsumeIntegral<std::uint64_t>());
    case 2:
      return std::to_string(in.ConsumeFloatingPoint<double>());
    case 3: {
      static constexpr std::array<const char*, 8> kFlags{"t", "F", "TRUE", "false",
                                                         "1", "0", "yes",  ""};
      return kFlags[in.ConsumeIntegralInRange<std::size_t>(0, kFlags.size() - 1)];
    }
    default:
      return in.ConsumeRandomLengthString(16);
  }
}

proton::value RandomValue(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange<int>(0, 19)) {
    case 0:
      return proton::value();
    case 1:
      return proton::value(in.ConsumeBool());
    case 2:
      return proton::value(in.ConsumeIntegral<std::uint8_t>());
    case 3:
      return proton::value(in.ConsumeIntegral<std::uint16_t>());
    case 4:
      return proton::value(in.ConsumeIntegral<std::uint32_t>());
    case 5:
      return proton::value(in.ConsumeIntegral<std::uint64_t>());
    case 6:
      return proton::value(in.ConsumeIntegral<std::int8_t>());
    case 7:
      return proton::value(in.ConsumeIntegral<std::int16_t>());
    case 8:
      return proton::value(in.ConsumeIntegral<std::int32_t>());
    case 9:
      return proton::value(in.ConsumeIntegral<std::int64_t>());
    case 10:
      return proton::value(in.ConsumeFloatingPoint<float>());
    case 11:
      return proton::value(in.ConsumeFloatingPoint<double>());
    case 12:
    case 13:
      return proton::value(RandomText(in));
    case 14:
      return proton::value(proton::binary(in.ConsumeRandomLengthString(8)));
    case 15:
      return proton::value(proton::symbol(in.ConsumeRandomLengthString(8)));
    case 16:
      return proton::value(proton::timestamp(in.ConsumeIntegral<std::int64_t>()));
    case 17: {
      proton::uuid id;
      for (auto& b : id) b = in.ConsumeIntegral<std::uint8_t>();
      return proton::value(id);
    }
    case 18: {
      std::vector<proton::value> items;
      if (depth < 2) {
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
          items.push_back(RandomValue(in, depth + 1));
        }
      }
      return proton::value(items);
    }
    default: {
      std::map<std::string, std::int32_t> m{{in.ConsumeRandomLengthString(4), 1}};
      return proton::value(m);
    }
  }
}

std::string RandomType(FuzzedDataProvider& in) {
  std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, kExact.size() + kOtherTypes.size());
  if (pick < kExact.size()) return kExact[pick].name;
  pick -= kExact.size();
  if (pick < kOtherTypes.size()) return kOtherTypes[pick];
  return in.ConsumeRandomLengthString(10);
}

// Proton's own comparison throws on some values (an empty list among them),
// so values are compared by kind and printed form.
std::string Printed(const proton::value& v) {
  try {
    return proton::to_string(v);
  } catch (const proton::error& e) {
    return std::string("unprintable: ") + e.what();
  }
}

bool Same(const proton::value& a, const proton::value& b) {
  return a.type() == b.type() && Printed(a) == Printed(b);
}

bool Same(const std::vector<proton::value>& a, const std::vector<proton::value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

const ExactType* FindExact(const std::string& type) {
  for (const auto& t : kExact) {
    if (type == t.name) return &t;
  }
  return nullptr;
}

// The packed bitfield when every sub-value is of the plain kind; -1 when the
// case is left to the other properties.
int ExpectedBitfield(const ef::Field& field, const std::map<std::string, proton::value>& values) {
  const bool booleans = field.type == "booleans";
  const int length = booleans ? 8 : 4;
  if (field.fields.size() > static_cast<std::size_t>(length)) return -1;
  unsigned packed = 0;
  for (std::size_t i = 0; i < field.fields.size(); ++i) {
    const ef::Field& sub = field.fields[i];
    auto it = values.find(sub.name);
    if (sub.type != (booleans ? "boolean" : "antivalent") || it == values.end()) return -1;
    const unsigned p = static_cast<unsigned>(length) - 1 - static_cast<unsigned>(i);
    if (booleans && it->second.type() == proton::BOOLEAN) {
      if (proton::get<bool>(it->second)) packed |= 1u << p;
    } else if (!booleans && it->second.type() == proton::UBYTE) {
      packed |= (proton::get<std::uint8_t>(it->second) & 3u) << (2 * p);
    } else {
      return -1;
    }
  }
  return static_cast<int>(packed & 0xFFu);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ef::EnumerationV1 e;
  std::map<std::string, proton::value> values;
  std::map<std::string, std::string> failing;
  auto fill = [&](const std::string& name) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
        break;  // never asked for: the retriever gives a null value
      case 1:
        failing[name] = in.ConsumeRandomLengthString(8);
        break;
      default:
        values[name] = RandomValue(in);
    }
  };
  for (int i = in.ConsumeIntegralInRange<int>(0, 12); i > 0 && in.remaining_bytes() > 0; --i) {
    ef::Field field;
    field.name = "f" + std::to_string(e.fields.size());
    field.type = RandomType(in);
    if (field.type == "booleans" || field.type == "antivalents") {
      const std::string sub_type = field.type == "booleans" ? "boolean" : "antivalent";
      for (int j = in.ConsumeIntegralInRange<int>(0, 9); j > 0; --j) {
        ef::Field sub;
        sub.name = field.name + "_" + std::to_string(field.fields.size());
        sub.type = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? RandomType(in) : sub_type;
        fill(sub.name);
        field.fields.push_back(std::move(sub));
      }
    } else {
      fill(field.name);
    }
    e.fields.push_back(std::move(field));
  }

  ef::NameRetriever retriever = [&](const std::string& name) -> dpx::errors::Result<proton::value> {
    if (auto f = failing.find(name); f != failing.end()) return dpx::errors::New(f->second);
    if (auto v = values.find(name); v != values.end()) return v->second;
    return proton::value();
  };
  ef::EnumerationListResult first = ef::MakeEnumerationList(retriever, e);
  ef::EnumerationListResult second = ef::MakeEnumerationList(retriever, e);

  Check(first.list.size() == e.fields.size(), "one element per field");
  Check(Same(first.list, second.list), "the same values build the same list");
  Check(Text(first.error) == Text(second.error), "the same values fail the same way");
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    const ef::Field& field = e.fields[i];
    const proton::value& element = first.list[i];
    auto given = values.find(field.name);
    if (field.type == "null") {
      Check(element.empty(), "a null field is always absent");
    } else if (const ExactType* exact = FindExact(field.type);
               exact != nullptr && given != values.end() && given->second.type() == exact->kind) {
      Check(Same(element, given->second), "a value of the field's exact kind passes unchanged");
      ef::EnumerationV1 alone;
      alone.fields.push_back(field);
      Check(!ef::MakeEnumerationList(retriever, alone).error,
            "a value of the field's exact kind is no error");
    } else if (field.type == "booleans" || field.type == "antivalents") {
      int expected = ExpectedBitfield(field, values);
      if (expected >= 0) {
        Check(element.type() == proton::UBYTE &&
                  proton::get<std::uint8_t>(element) == static_cast<std::uint8_t>(expected),
              "a bitfield packs its sub-values bit by bit");
      }
    }
  }
  return 0;
}
