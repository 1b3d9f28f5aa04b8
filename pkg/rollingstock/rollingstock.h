// Identity of the rolling-stock unit (RSU) this process runs on, read from the
// environment: QUIL_RSU_TYPE (train type) and QUIL_RSU_NR (rolling-stock
// number).
//
// Lookups go through a process-wide cache: a variable that was found once is
// not read again for the life of the process; one that was not set is read
// again on the next call. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/result.h"

namespace dpx::rollingstock {

extern const errors::Error ErrNotFound;  // "environment variable not found"

// QUIL_RSU_TYPE in upper case, or ErrNotFound. An empty value is found (and
// empty).
errors::Result<std::string> GetRollingStockRSUType();

// QUIL_RSU_NR unchanged, or ErrNotFound.
errors::Result<std::string> GetRollingStockNumber();

// The cached lookup under both: (value, found).
std::pair<std::string, bool> LookupEnv(std::string_view name);

// Forgets every cached value. Only for tests.
void ClearCacheForTesting();

}  // namespace dpx::rollingstock
