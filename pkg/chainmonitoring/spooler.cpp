/*
 * Flushes a Store to two text files: each flush renders the stored metrics as lines, writes them
 * to a temporary file and moves that file over the real one. Configure must succeed before Start
 * or Flush can do this. Start puts a repeating timer on the loop, and each tick goes through
 * FlushAndLog and FlushLocked to the metrics file, then the stats file, both written by
 * WriteSpoolFile. The mutex mu_ guards the configuration, the previous error and the cancel
 * signal; public methods take it and call the Locked helpers, which must not lock again. Paths are
 * worked out at each flush, the flush interval only in Start.
 */
#include "pkg/chainmonitoring/spooler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/async/repeat.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/logger.h"

namespace dpx::chainmonitoring {

namespace {

constexpr std::size_t kBufferSize = 4096;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads errno at the time of the call, so it has to run before a later system call, such as a
// cleaning-up close, can overwrite the cause.
errors::Error ErrnoError(const std::string& what) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Writes everything or reports why not.
errors::Error WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write may accept fewer bytes than asked; the loop then carries on from the first unwritten
    // byte. An interruption by a signal (EINTR) wrote nothing and is simply retried.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A file written through a 4096-byte buffer.
class BufferedFile {
 public:
  // Takes ownership of fd. Callers should end with Close, since the destructor only closes the
  // descriptor and drops lines still in the buffer.
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Appends the line and a newline, flushing first when both no longer fit. With 4000 bytes
  // buffered, a line of 95 still fits (4000 + 95 + 1 = 4096), while one of 96 forces a flush.
  errors::Error WriteLine(std::string_view line) {
    if (buffer_.size() + line.size() + 1 > kBufferSize) {
      if (auto err = FlushBuffer()) return err;
    }
    // A line of 4096 bytes or more can't fit even in an empty buffer and goes straight to the
    // descriptor. The order of lines holds, because such a line also met the condition above and
    // the buffer has just been flushed.
    if (line.size() + 1 > kBufferSize) {
      if (auto err = WriteAll(fd_, line.data(), line.size())) return err;
      return WriteAll(fd_, "\n", 1);
    }
    buffer_.append(line);
    buffer_ += '\n';
    return {};
  }

  // Writes out the rest and closes the descriptor even if that write failed; the first error is
  // the one returned. Setting fd_ to -1 keeps the destructor from closing the same number again,
  // which by then might belong to another file.
  errors::Error Close() {
    errors::Error err = FlushBuffer();
    if (::close(fd_) != 0 && !err) err = ErrnoError("close");
    fd_ = -1;
    return err;
  }

 private:
  errors::Error FlushBuffer() {
    errors::Error err = WriteAll(fd_, buffer_.data(), buffer_.size());
    // Cleared on failure too, so a later flush does not write the same bytes a second time.
    buffer_.clear();
    return err;
  }

  int fd_;
  std::string buffer_;
};

// Removes the file by name when it goes out of scope (nothing happens once
// it has been renamed away).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// "2024-05-01 12:30:45", in UTC whatever the local zone.
std::string StatsTimestamp(TimePoint now) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
}

}  // namespace

// Splits off whole hours, then minutes, and prints the rest as fractional seconds. 90 minutes is
// 5.4e12 ns: 1 hour leaves 1.8e12, 30 minutes leave 0, giving "1h30m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string sign;
  long long ns = d.count();
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns < 1'000'000'000LL) {
    // Whole milliseconds are tried first, then whole microseconds, then bare nanoseconds; what is
    // left gets a fraction. So 250,000,000 ns is "250ms", 1,500,000 ns is "1500µs", 999 ns is
    // "999ns" and 1,500 ns is "1.5µs".
    if (ns % 1'000'000 == 0) return fmt::format("{}{}ms", sign, ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format("{}{}µs", sign, ns / 1'000);
    if (ns < 1'000) return fmt::format("{}{}ns", sign, ns);
    return fmt::format("{}{}µs", sign, static_cast<double>(ns) / 1e3);
  }
  const long long hours = ns / 3'600'000'000'000LL;
  ns -= hours * 3'600'000'000'000LL;
  const long long minutes = ns / 60'000'000'000LL;
  ns -= minutes * 60'000'000'000LL;
  std::string secs = fmt::format("{}", static_cast<double>(ns) / 1e9);
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes are printed after hours even when they are zero, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += secs + "s";
  return out;
}

errors::Error Validate(const Config* config) {
  if (config == nullptr) return errors::New("config cannot be nil");
  if (config->service.empty() || !IsValidName(config->service)) {
    return errors::Errorf("empty or invalid service name '{}'", config->service);
  }
  return {};
}

// Any failed rename leads to the copy, not only one across file systems. A successful rename takes
// the source away, but a copy leaves it in place, so the caller has to delete it; WriteSpoolFile
// does that through RemoveOnExit.
errors::Error MoveOrCopyFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  // Saved because the open calls below overwrite errno, and the message for a destination that
  // can't be opened names both causes.
  const int rename_errno = errno;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open " + source);
  int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    errors::Error err =
        ErrnoError(fmt::format("rename: {}; open {}", std::strerror(rename_errno), destination));
    ::close(in);
    return err;
  }
  errors::Error err;
  char buf[kBufferSize];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read " + source);
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(out, buf, static_cast<std::size_t>(n)))) break;
  }
  ::close(in);
  // Closing can report a write error that the writes themselves did not, so it counts as a failure
  // unless an earlier error is already held.
  if (::close(out) != 0 && !err) err = ErrnoError("close " + destination);
  return err;
}

Spooler::Spooler(Store& store, SpoolerOptions options)
    : store_(store), options_(std::move(options)) {}

// The assignment comes after the check, so config_ is either empty or holds a configuration that
// passed Validate. A running task picks up the new service, directory and file name at its next
// flush but keeps the interval it was started with.
errors::Error Spooler::Configure(const Config& config) {
  std::lock_guard lock(mu_);
  if (auto err = Validate(&config)) return err;
  config_ = config;
  return {};
}

bool Spooler::ValidLocked() const { return config_.has_value() && !Validate(&*config_); }

std::string Spooler::ServiceLocked() const {
  return ValidLocked() ? config_->service : std::string(kServicePlaceholder);
}

// A zero interval stands for "not set" and selects the default.
std::chrono::nanoseconds Spooler::FlushIntervalLocked() const {
  if (ValidLocked() && config_->flush_interval != std::chrono::nanoseconds::zero()) {
    return config_->flush_interval;
  }
  return kDefaultFlushInterval;
}

std::chrono::nanoseconds Spooler::AggregationIntervalLocked() const {
  if (ValidLocked() && config_->aggregation_interval != std::chrono::nanoseconds::zero()) {
    return config_->aggregation_interval;
  }
  return Duration(kDefaultRate);
}

// Calls stat each time, so the answer can change between flushes: if the configured directory
// disappears, the next flush goes to the default one, and it returns once the directory exists
// again.
std::string Spooler::SpoolDirectoryLocked() const {
  if (ValidLocked() && !config_->spool_directory.empty()) {
    struct stat st {};
    // Only "does not exist" selects the default; any other answer keeps the
    // configured directory, and its failure shows up in the flush.
    if (::stat(config_->spool_directory.c_str(), &st) == 0 || errno != ENOENT) {
      return config_->spool_directory;
    }
  }
  return options_.default_spool_directory;
}

// A configured name is used as it stands, case included, while the service name is lowercased:
// service "DPX_ZTR" gives "dpx_ztr", but file name "Alarms-1" stays. An invalid name, such as an
// unexpanded "{{.Service}}", falls back to the service. Without a configuration the result is
// empty.
std::string Spooler::SpoolFileNameLocked() const {
  if (config_ && !config_->spool_file_name.empty() && IsValidName(config_->spool_file_name)) {
    return config_->spool_file_name;
  }
  return Lower(config_ ? config_->service : std::string());
}

std::string Spooler::GetService() {
  std::lock_guard lock(mu_);
  return ServiceLocked();
}

std::chrono::nanoseconds Spooler::GetAggregationInterval() {
  std::lock_guard lock(mu_);
  return AggregationIntervalLocked();
}

std::string Spooler::MetricsFilePath() {
  std::lock_guard lock(mu_);
  return SpoolDirectoryLocked() + "/" + SpoolFileNameLocked() + ".txt";
}

std::string Spooler::StatsFilePath() {
  std::lock_guard lock(mu_);
  return SpoolDirectoryLocked() + "/" + SpoolFileNameLocked() + "_stats.txt";
}

// Dereferences config_ without a check; Start calls it only after making sure that one is set.
void Spooler::LogConfigLocked() const {
  if (!IsValidName(config_->spool_file_name)) {
    logging::Debug(
        fmt::format("Using service name {} as spool file name", Lower(config_->service)));
  }
  if (config_->flush_interval == std::chrono::nanoseconds::zero()) {
    logging::Debug(fmt::format("Using default value {} as flush interval",
                               FormatDuration(kDefaultFlushInterval)));
  }
  if (config_->aggregation_interval == std::chrono::nanoseconds::zero()) {
    logging::Debug(fmt::format("Using default value {} as aggregation interval",
                               FormatDuration(Duration(kDefaultRate))));
  }
  struct stat st {};
  // The same test as in SpoolDirectoryLocked, turned round, so the line is logged when the default
  // directory would be chosen. The two have to change together.
  if (config_->spool_directory.empty() ||
      (::stat(config_->spool_directory.c_str(), &st) != 0 && errno == ENOENT)) {
    logging::Debug(
        fmt::format("Using default spool directory {}", options_.default_spool_directory));
  }
}

// The order of the checks shows in the results: a disabled configuration succeeds before `tasks`
// is looked at, so a null counter is accepted there. The start line is logged only once all checks
// have passed.
errors::Error Spooler::Start(async::Dispatcher& loop, const async::StopSignal& stop,
                             async::TaskCounter* tasks) {
  std::lock_guard lock(mu_);
  if (!config_) return errors::New("configuration not set");
  if (config_->is_disabled) return {};
  if (auto err = Validate(&*config_)) return err;
  if (tasks == nullptr) return errors::New("waitgroup not provided");
  logging::Debug("Starting Chain Monitoring spooler");
  LogConfigLocked();
  // A derived signal lets Stop end this task without cancelling the caller's signal, while
  // cancelling the caller's signal still ends the task.
  async::StopSignal own = stop.Derive();
  cancel_ = own;
  // A ticker: deadlines advance by whole intervals; ticks missed while a
  // flush ran long are dropped rather than run back to back.
  tasks->Add(1);
  // The callback captures `this`, so the spooler must outlive the task. Passing running_ to Repeat
  // lets the destructor wait for that.
  async::Repeat(loop, own, running_, FlushIntervalLocked(), [this] { FlushAndLog(); },
                {.on_end = [tasks] {
                  logging::Debug("Stopping Chain Monitoring spooler");
                  tasks->Done();
                }});
  return {};
}

// Stop releases mu_ before the wait begins. Waiting with it held would deadlock with a flush that
// still needs the lock.
Spooler::~Spooler() {
  Stop();
  running_.Wait();
}

void Spooler::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->Cancel();
}

void Spooler::FlushAndLog() {
  std::lock_guard lock(mu_);
  LogErrorIfNeededLocked(FlushLocked());
}

errors::Error Spooler::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

// Compares message texts with the last failure only. Failures A, A, B, A log as error, debug,
// error, error; a success clears the memory, so the next failure is an error again even with the
// same text.
void Spooler::LogErrorIfNeededLocked(const errors::Error& err) {
  if (!err) {
    previous_error_.clear();
    return;
  }
  if (err.Message() == previous_error_) {
    logging::Debug(err.Message());
    return;
  }
  previous_error_ = err.Message();
  logging::Error("Failed to flush Chain Monitoring data", {{"error", err}});
}

errors::Error Spooler::FlushLocked() {
  // Without a service there is no file name to write to.
  if (!ValidLocked()) return errors::New("configuration not set");
  // A failed metrics file ends the flush, and the stats file keeps its earlier content.
  if (auto err = FlushMetricsLocked()) return err;
  return FlushStatsLocked();
}

namespace {

// The texts in which the two spool files differ. `flushed` is a format string taking the entry
// count and the temporary path, `moving` one taking source and destination.
struct FileKind {
  const char* suffix;
  const char* create_failed;
  const char* write_failed;
  const char* flushed;
  const char* moving;
  const char* move_failed;
};

constexpr FileKind kMetricsFile{
    ".txt",
    "failed to create temporary generic metrics spool file",
    "failed to write temporary generic metrics spool file",
    "Flushed {} Chain Monitoring generic metrics to {}",
    "Moving temporary generic metrics spool file from {} to {}",
    "failed to move or copy temporary generic metrics spool file to spool directory",
};

constexpr FileKind kStatsFile{
    "_stats.txt",
    "failed to create temporary stats spool file",
    "failed to write temporary stats spool file",
    "Flushed {} Chain Monitoring stats to {}",
    "Moving temporary stats spool file from {} to {}",
    "failed to move or copy temporary stats spool file to spool directory",
};

// Writes a whole spool file through a temporary file. `body` writes the
// lines after the headers and returns the number of entries written.
errors::Error WriteSpoolFile(const FileKind& kind, const std::string& directory,
                             const std::string& base_name, const std::string& temp_directory,
                             const std::vector<std::string>& headers,
                             const std::function<errors::Result<int>(BufferedFile&)>& body) {
  const std::string file_name = base_name + kind.suffix;
  const std::string destination = directory + "/" + file_name;
  std::string pattern;
  if (temp_directory.empty()) {
    pattern = directory + "/." + file_name + "XXXXXX";
  } else {
    pattern = temp_directory + "/" + file_name + "XXXXXX";
  }
  // mkostemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy;
  // the real name is read back from it afterwards.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errors::New(kind.create_failed);
  const std::string temp(name.data());
  // Declared before `file`, so it is destroyed after it: on every return the descriptor is closed
  // first and the name unlinked next. It also clears the source that a copy leaves behind.
  RemoveOnExit remove(temp);

  BufferedFile file(fd);
  errors::Error err;
  for (const auto& h : headers) {
    if ((err = file.WriteLine(h))) break;
  }
  int count = 0;
  if (!err) {
    errors::Result<int> written = body(file);
    if (written.ok()) {
      count = *written;
    } else {
      err = written.error();
    }
  }
  // Closes whatever happened before, and before the move, so buffered lines and late write errors
  // are dealt with while the destination is still untouched.
  if (errors::Error close_err = file.Close(); !err) err = close_err;
  if (err) return errors::Annotate(kind.write_failed, err);

  if (logging::Enabled(logging::Level::kTrace)) {
    logging::Trace(fmt::format(fmt::runtime(kind.flushed), count, temp));
    logging::Trace(fmt::format(fmt::runtime(kind.moving), temp, destination));
  }
  if (MoveOrCopyFile(temp, destination)) return errors::New(kind.move_failed);
  return {};
}

}  // namespace

errors::Error Spooler::FlushMetricsLocked() {
  const std::string service = config_ ? config_->service : std::string();
  return WriteSpoolFile(
      kMetricsFile, SpoolDirectoryLocked(), SpoolFileNameLocked(), options_.temp_directory,
      {"<<<kd_generic_metrics>>>"}, [&](BufferedFile& file) -> errors::Result<int> {
        int count = 0;
        // Kept outside the callback: once a write fails, the remaining metrics are skipped, and
        // this error is returned ahead of one from the iteration itself.
        errors::Error write_err;
        errors::Error err = store_.ForEachMetric([&](const std::string& check, StoredMetric& m) {
          if (write_err) return errors::Error();
          const std::string& name = check == kServicePlaceholder ? service : check;
          for (const auto& line : m.MarshalLines()) {
            if ((write_err = file.WriteLine(fmt::format("{} {}", name, line)))) {
              return errors::Error();
            }
          }
          // Counts metrics, not lines: one that yields five lines adds one, and so does one that
          // yields none.
          ++count;
          return errors::Error();
        });
        if (write_err) return write_err;
        if (err) return err;
        return count;
      });
}

errors::Error Spooler::FlushStatsLocked() {
  const std::string service = config_ ? config_->service : std::string();
  // Taken once before the loop, so all lines of one flush carry the same time.
  const std::string stamp = StatsTimestamp(options_.time->SystemTime());
  return WriteSpoolFile(
      kStatsFile, SpoolDirectoryLocked(), SpoolFileNameLocked(), options_.temp_directory,
      {"<<<stats>>>", "FORMAT=MLF1"}, [&](BufferedFile& file) -> errors::Result<int> {
        int count = 0;
        errors::Error write_err;
        errors::Error err = store_.ForEachStat([&](const std::string& check, StoredMetric& m) {
          if (write_err) return errors::Error();
          const std::string& name = check == kServicePlaceholder ? service : check;
          const std::string prefix = fmt::format("{} {}", stamp, name);
          for (const auto& line : m.MarshalLines()) {
            if ((write_err = file.WriteLine(fmt::format("{} {}", prefix, line)))) {
              return errors::Error();
            }
          }
          ++count;
          return errors::Error();
        });
        if (write_err) return write_err;
        if (err) return err;
        return count;
      });
}

errors::Error Configure(const Config& config) { return DefaultSpooler().Configure(config); }

errors::Error Start(async::Dispatcher& loop, const async::StopSignal& stop,
                    async::TaskCounter* tasks) {
  return DefaultSpooler().Start(loop, stop, tasks);
}

void Stop() { DefaultSpooler().Stop(); }

}  // namespace dpx::chainmonitoring
