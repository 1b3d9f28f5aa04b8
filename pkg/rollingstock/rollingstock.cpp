/*
 * Serves environment variables through a map guarded by one mutex; the two getters call LookupEnv
 * with a fixed name and turn a missing variable into ErrNotFound.
 */
#include "pkg/rollingstock/rollingstock.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace dpx::rollingstock {

const errors::Error ErrNotFound = errors::New("environment variable not found");

namespace {

// Created on first use, so lookups made during static initialization of other files also find it
// constructed.
std::mutex& CacheLock() {
  static std::mutex m;
  return m;
}

// std::less<> lets find take a string_view without building a string. Callers must hold CacheLock.
std::map<std::string, std::string, std::less<>>& Cache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}

}  // namespace

std::pair<std::string, bool> LookupEnv(std::string_view name) {
  std::lock_guard lock(CacheLock());
  auto& cache = Cache();
  if (auto it = cache.find(name); it != cache.end()) return {it->second, true};
  // getenv needs a terminating zero, which a string_view does not promise.
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return {std::string(), false};
  cache.emplace(std::move(key), value);
  return {std::string(value), true};
}

void ClearCacheForTesting() {
  std::lock_guard lock(CacheLock());
  Cache().clear();
}

errors::Result<std::string> GetRollingStockRSUType() {
  auto [value, found] = LookupEnv("QUIL_RSU_TYPE");
  if (!found) return ErrNotFound;
  // Changes the returned copy, not the cached value. The cast matters because toupper is undefined
  // for negative char values.
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value;
}

errors::Result<std::string> GetRollingStockNumber() {
  auto [value, found] = LookupEnv("QUIL_RSU_NR");
  if (!found) return ErrNotFound;
  return value;
}

}  // namespace dpx::rollingstock
