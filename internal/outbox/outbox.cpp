/*
 * Holds what does not depend on how entries are stored: stream names, append listeners and the
 * choice of store at start. Open tries the database on disk first. If that fails although the file
 * is there and was not reported as unavailable, the file is moved aside and a fresh one tried
 * once; the other failures handled here end in an outbox in memory.
 */
#include "internal/outbox/outbox.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/outbox/memory_outbox.h"
#include "internal/outbox/sqlite_outbox.h"
#include "pkg/logging/logger.h"

namespace dpx::outbox {
namespace {

constexpr std::string_view kFileName = "outbox.db";

// "<file>.corrupt-20261214T203000.123Z": where a store that cannot be used is
// kept, with its WAL.
std::string AsideName(const std::string& path, std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Fixed-width fields from year to millisecond make the names sort by time. Whole seconds go to
  // %S and the rest is written apart: 1700000000123 ms since the epoch gives .123.
  return fmt::format("{}.corrupt-{:%Y%m%dT%H%M%S}.{:03d}Z", path,
                     std::chrono::floor<std::chrono::seconds>(now), ms);
}

std::unique_ptr<Outbox> InMemory(const Config& cfg) {
  return std::make_unique<MemoryOutbox>(std::max<std::uint64_t>(cfg.max_size_mb, 1) * 1024 * 1024);
}

}  // namespace

std::string_view StreamName(StreamId stream) {
  switch (stream) {
    case StreamId::kShoreEvents:
      return "shore_events";
    case StreamId::kShoreJRU:
      return "shore_jru";
    case StreamId::kVTEvents:
      return "vt_events";
  }
  return "unknown";
}

// Waits for a listener that is running, as NotifyAppended calls it under the same mutex. For that
// reason a listener must not call this itself: the mutex is not recursive.
void Outbox::SetAppendListener(StreamId stream, std::function<void()> fn) {
  std::lock_guard lock(listeners_mu_);
  listeners_[static_cast<std::size_t>(stream)] = std::move(fn);
}

void Outbox::NotifyAppended(StreamId stream) {
  // Under the lock, so that a listener replaced or removed is not called
  // afterwards; listeners only hand over.
  std::lock_guard lock(listeners_mu_);
  // One mutex serves all streams, so a slow listener also holds up appends to the others.
  if (const auto& fn = listeners_[static_cast<std::size_t>(stream)]) fn();
}

std::string StorePath(const Config& cfg) {
  return (std::filesystem::path(cfg.directory) / kFileName).string();
}

std::string MoveAside(const std::string& path, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const auto aside = AsideName(path, now);
  std::error_code ec;
  // SQLite finds these files by the database's name, so they have to move along with it: left
  // behind, they would sit beside the fresh database as if they were its own.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (fs::exists(path + suffix, ec)) fs::rename(path + suffix, aside + suffix, ec);
  }
  fs::rename(path, aside, ec);
  if (ec) return {};

  // The oldest ones beyond kMovedAsideKept go, with their WAL. The time in
  // the names sorts them.
  const fs::path file(path);
  const std::string prefix = file.filename().string() + ".corrupt-";
  std::vector<std::string> moved;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // Side files are left out of the list, so a store kept with its WAL counts once.
    const bool companion =
        name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
    if (!companion) moved.push_back(entry.path().string());
  }
  std::sort(moved.begin(), moved.end());
  // Written as a sum because size minus limit would wrap for a short list. With a limit of 3 and 5
  // names, for example, indexes 0 and 1 go.
  for (std::size_t i = 0; i + kMovedAsideKept < moved.size(); ++i) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(moved[i] + suffix, ec);
    }
  }
  return aside;
}

std::unique_ptr<Outbox> Open(const Config& cfg, async::Dispatcher& dispatcher) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(cfg.directory, ec);
  if (ec || !fs::is_directory(cfg.directory, ec)) {
    logging::Error("outbox directory cannot be used: keeping the messages in memory",
                   {{"directory", cfg.directory},
                    {"error", ec ? ec.message() : std::string("not a directory")}});
    return InMemory(cfg);
  }
  const auto path = StorePath(cfg);
  auto box = SqliteOutbox::Open(path, cfg, dispatcher);
  if (box.ok()) return std::move(box).value();
  // Moving aside needs a file that is there and was not reported as unavailable; an unavailable
  // store stays in place under its own name.
  if (box.error().Is(kStoreUnavailable) || !fs::exists(path, ec)) {
    logging::Error("outbox store cannot be opened: keeping the messages in memory",
                   {{"path", path}, {"error", box.error()}});
    return InMemory(cfg);
  }
  const auto aside = MoveAside(path, std::chrono::system_clock::now());
  if (aside.empty()) {
    logging::Error("outbox store cannot be opened nor moved aside: keeping the messages in memory",
                   {{"path", path}, {"error", box.error()}});
    return InMemory(cfg);
  }
  logging::Error("outbox store cannot be used: moved aside, starting a fresh one",
                 {{"path", path}, {"moved_to", aside}, {"error", box.error()}});
  auto fresh = SqliteOutbox::Open(path, cfg, dispatcher);
  if (fresh.ok()) return std::move(fresh).value();
  logging::Error("fresh outbox store cannot be opened: keeping the messages in memory",
                 {{"path", path}, {"error", fresh.error()}});
  return InMemory(cfg);
}

}  // namespace dpx::outbox
