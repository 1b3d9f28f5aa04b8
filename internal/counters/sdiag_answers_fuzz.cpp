// Fuzzes the JSON answers of SDiag that the service reads: the vargroup list
// (vargroup manager) and the vargroup values (counters task), fed the same
// bytes.
//
// Properties beyond "no crash, no leak":
// - a text nested deeper than the depth limit is refused by both readers;
// - what a reader accepts, written back as JSON in the same form, reads back
//   to the same data.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/counters/counters.h"
#include "internal/sdiag/sdiag_client.h"
#include "internal/vargroups/vargroups.h"
#include "pkg/logging/logger.h"
#include "tests/fuzz/property.h"

namespace {

using dpx::fuzz::Check;

// Writes sources back under the keys "src", "source", "vargroups", "name" and "variables", so the
// reader can take them again. "src" starts as an array and not as null, so an empty list gives
// {"src":[]}. dump() throws on text that is not valid UTF-8, so the strings must be valid UTF-8.
std::string ListJSON(const std::vector<dpx::vargroups::VargroupSource>& sources) {
  nlohmann::json src = nlohmann::json::array();
  for (const auto& s : sources) {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& g : s.vargroups) {
      // Each inner pair starts with a string, so nlohmann builds an object here and not an array
      // of arrays.
      groups.push_back({{"name", g.name}, {"variables", g.variables}});
    }
    src.push_back({{"source", s.source}, {"vargroups", groups}});
  }
  return nlohmann::json{{"src", src}}.dump();
}

// Compares by position, so a changed order counts as a difference. Sizes are compared before any
// element, which keeps the indexes valid in b too.
bool SameList(const std::vector<dpx::vargroups::VargroupSource>& a,
              const std::vector<dpx::vargroups::VargroupSource>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].source != b[i].source || a[i].vargroups.size() != b[i].vargroups.size()) return false;
    for (std::size_t j = 0; j < a[i].vargroups.size(); ++j) {
      if (a[i].vargroups[j].name != b[i].vargroups[j].name ||
          a[i].vargroups[j].variables != b[i].vargroups[j].variables) {
        return false;
      }
    }
  }
  return true;
}

std::string ValuesJSON(const dpx::counters::CountersData& data) {
  nlohmann::json variables = nlohmann::json::array();
  for (const auto& v : data.variables) {
    variables.push_back({{"name", v.name}, {"quality", v.quality}, {"value", v.value}});
  }
  // The outermost braces after "src" make an array of one source object. Its "vargroup" is a
  // single object, unlike the "vargroups" array of ListJSON.
  return nlohmann::json{{"src",
                         {{{"source", data.source},
                           {"vargroup", {{"name", data.vargroup}, {"variables", variables}}}}}}}
      .dump();
}

// Order matters here as well, and the size test must come before the loop that indexes b.
bool SameValues(const dpx::counters::CountersData& a, const dpx::counters::CountersData& b) {
  if (a.source != b.source || a.vargroup != b.vargroup ||
      a.variables.size() != b.variables.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.variables.size(); ++i) {
    if (a.variables[i].name != b.variables[i].name ||
        a.variables[i].quality != b.variables[i].quality ||
        a.variables[i].value != b.variables[i].value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so the empty output list holds for the whole
  // run.
  dpx::logging::SetOutputs({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // Used in one direction only: a text that is too deep must be refused, but a shallow one may be
  // refused too, for instance because it is malformed.
  const bool too_deep = static_cast<bool>(dpx::sdiag::CheckJSONDepth(body));

  auto list = dpx::vargroups::ParseVargroupList(body);
  Check(!(too_deep && list.ok()), "the vargroup list reader refuses a text nested too deep");
  if (list.ok()) {
    // Compares the parsed data and not the text, so spacing and key order in the input do not
    // matter. again.ok() comes first because *again may be read only on success.
    auto again = dpx::vargroups::ParseVargroupList(ListJSON(*list));
    Check(again.ok() && SameList(*list, *again), "an accepted vargroup list reads back the same");
  }

  auto values = dpx::counters::ParseVargroupValues(body);
  Check(!(too_deep && values.ok()), "the values reader refuses a text nested too deep");
  if (values.ok()) {
    auto again = dpx::counters::ParseVargroupValues(ValuesJSON(*values));
    Check(again.ok() && SameValues(*values, *again), "accepted vargroup values read back the same");
  }
  return 0;
}
