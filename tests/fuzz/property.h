// What every fuzz target checks beyond "no crash, no leak" goes through
// Check: a property that does not hold stops the run, and libFuzzer keeps
// the input that got there.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace dpx::fuzz {

inline void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace dpx::fuzz
