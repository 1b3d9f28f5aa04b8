/*
 * Appends log lines to a file and keeps it within a byte limit by renaming it and starting a new
 * one. WriteLine is the centre: under the mutex it opens the file on first use, rotates when the
 * line would not fit, then writes. Rotation closes, renames, prunes old backups and reopens, in
 * that order. The methods ending in Locked expect the caller to hold mu_.
 */
#include "pkg/logging/rotating_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace dpx::logging {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";

// UTC keeps names independent of the local zone. For example 1700000000123 ms splits into
// 1700000000 s and 123 ms and gives "2023-11-14T22-13-20.123".
std::string RotationStamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Parses the stamp of a rotated file's name; false when it is not one.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  // sscanf accepts shorter numbers and ignores trailing text, so the length of 23 characters is
  // checked first.
  if (s.size() != kTimeLayoutExample.size()) return false;
  int y, mo, d, h, mi, se, ms;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &y, &mo, &d, &h, &mi, &se, &ms) !=
      7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, the inverse of gmtime_r in RotationStamp; mktime would shift
  // the age by the local offset.
  std::time_t secs = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

RotatingFileOutput::RotatingFileOutput(std::string path, Level level, RotationPolicy policy,
                                       const timesource::TimeSource& time)
    : path_(std::move(path)), level_(level), policy_(policy), time_(time) {}

RotatingFileOutput::~RotatingFileOutput() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
}

void RotatingFileOutput::Write(const Entry& entry) {
  (void)WriteLine(FormatLine(entry, Form::kJSON));
}

void RotatingFileOutput::Flush() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fflush(file_);
}

errors::Error RotatingFileOutput::OpenLocked() {
  std::error_code ec;
  fs::path p(path_);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // "a" keeps what an earlier run wrote, and "e" closes the descriptor on exec so that child
  // programs do not inherit it.
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ == nullptr) {
    return errors::Errorf("open log file {}: {}", path_, std::strerror(errno));
  }
  // Lines are written whole; keep them out of stdio's buffer so that a crash
  // loses nothing that was logged.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  // Bytes already in the file count towards the limit.
  auto size = fs::file_size(p, ec);
  size_ = ec ? 0 : size;
  return {};
}

errors::Error RotatingFileOutput::RotateLocked() {
  if (file_ != nullptr) {
    std::fclose(file_);
    // If the rename below fails, the null pointer makes the next WriteLine open the file again
    // instead of using a closed one.
    file_ = nullptr;
  }
  fs::path p(path_);
  fs::path rotated = p.parent_path() / (p.stem().string() + "-" +
                                        RotationStamp(time_.SystemTime()) + p.extension().string());
  std::error_code ec;
  fs::rename(p, rotated, ec);
  // A file that has vanished leaves nothing to keep, so rotation goes on.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errors::Errorf("rotate log file {}: {}", path_, ec.message());
  }
  RemoveOldBackupsLocked();
  return OpenLocked();
}

void RotatingFileOutput::RemoveOldBackupsLocked() {
  fs::path p(path_);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.stem().string() + "-";
  std::string ext = p.extension().string();
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point when;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    std::string name = de.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    std::string_view stamp(name);
    stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - ext.size());
    Backup b{de.path(), {}};
    if (ParseStamp(stamp, b.when)) backups.push_back(std::move(b));
  }
  // Newest first, so the index in the loop below is the number of newer backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when > b.when; });
  auto cutoff = time_.SystemTime() - policy_.max_age;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // With max_backups 3, indexes 0 to 2 stay unless they are older than the cutoff; the file just
    // rotated counts as one of them.
    if (static_cast<int>(i) >= policy_.max_backups || backups[i].when < cutoff) {
      fs::remove(backups[i].path, ec);
    }
  }
}

errors::Error RotatingFileOutput::WriteLine(const std::string& line) {
  std::lock_guard lock(mu_);
  std::uint64_t need = line.size() + 1;
  // Such a line would not fit even in an empty file, so rotating could not help.
  if (need > policy_.max_bytes) {
    return errors::Errorf("log line of {} bytes exceeds the file size limit of {} bytes", need,
                          policy_.max_bytes);
  }
  if (file_ == nullptr) {
    if (auto err = OpenLocked()) return err;
  }
  // With a limit of 100 and 90 bytes present, a 9-byte line needs 10 and still fits; a 10-byte
  // line needs 11 and rotates.
  if (size_ + need > policy_.max_bytes) {
    if (auto err = RotateLocked()) return err;
  }
  std::string buf = line + '\n';
  std::size_t n = std::fwrite(buf.data(), 1, buf.size(), file_);
  size_ += n;
  if (n != buf.size()) return errors::Errorf("write log file {}: {}", path_, std::strerror(errno));
  return {};
}

}  // namespace dpx::logging
