// The process-wide structured logger.
//
//   logging::Info("HTTP interface starting on " + addr);
//   logging::Warning("Failed to complete periodic task " + name, {{"error", err}});
//   logging::Error("dropped frame", {{"frame", name}, {"address", addr}});
//
// An entry has a level, a message, the caller (function and file, when caller
// reporting is on) and named fields. Each output receives entries at its own
// level or more severe and writes each entry as one whole line, so lines of
// different tasks never interleave. Entries more verbose than every output
// (the gate) are not even formatted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace dpx::logging {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug",
// "trace", ignoring case.
std::optional<Level> ParseLevel(std::string_view name);
// The printed name: "panic" … "warning" … "trace".
std::string_view LevelName(Level level);

// One named field of an entry. Errors are kept as their text.
class Field {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Field(std::string key, const char* v) : key_(std::move(key)), value_(std::string(v)) {}
  Field(std::string key, std::string v) : key_(std::move(key)), value_(std::move(v)) {}
  Field(std::string key, std::string_view v) : key_(std::move(key)), value_(std::string(v)) {}
  Field(std::string key, const errors::Error& e)
      : key_(std::move(key)), value_(e ? e.Message() : std::string("<nil>")) {}
  Field(std::string key, bool v) : key_(std::move(key)), value_(v) {}
  template <typename T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Field(std::string key, T v) : key_(std::move(key)), value_(static_cast<std::int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  Field(std::string key, T v) : key_(std::move(key)), value_(static_cast<std::uint64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Field(std::string key, T v) : key_(std::move(key)), value_(static_cast<double>(v)) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }
  // The value as text (numbers in decimal, booleans as true/false).
  std::string Text() const;

 private:
  std::string key_;
  Value value_;
};

using Fields = std::vector<Field>;

// A message with the place it was logged from; converts implicitly from text
// so that the caller's location is captured at the call site.
struct Message {
  Message(const char* t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Message(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Message(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// One entry as the outputs see it.
struct Entry {
  std::int64_t unix_nanos = 0;  // wall-clock time of the entry
  Level level = Level::kInfo;
  std::string message;
  std::string func;  // empty unless caller reporting is on
  std::string file;  // "path/file.cpp:123", empty unless caller reporting is on
  Fields fields;     // in the order given
};

// A destination of entries. Write() receives only entries at the output's
// level or more severe, and must write each as one whole line.
class Output {
 public:
  virtual ~Output() = default;
  virtual Level level() const = 0;
  virtual void Write(const Entry& entry) = 0;
  virtual void Flush() {}
};

// The longest message or text field an entry carries, in bytes. Longer ones
// are cut (at a character boundary) and marked with kCutMarker and their
// full length, so that no value from outside can make a line of megabytes.
inline constexpr std::size_t kMaxValueBytes = 1024;
inline constexpr std::string_view kCutMarker = "...[cut, bytes: ";
// `text` as an entry carries it: unchanged up to kMaxValueBytes, otherwise
// its first bytes followed by kCutMarker, the full length and "]".
std::string CutValue(std::string_view text);

// True when an entry of this level would reach at least one output.
bool Enabled(Level level);

void Log(Level level, Message msg, const Fields& fields = {});
[[noreturn]] void Panic(Message msg, const Fields& fields = {});
// Logs at fatal level and ends the process with exit status 1 at once.
[[noreturn]] void Fatal(Message msg, const Fields& fields = {});
inline void Error(Message msg, const Fields& fields = {}) { Log(Level::kError, msg, fields); }
inline void Warning(Message msg, const Fields& fields = {}) { Log(Level::kWarning, msg, fields); }
inline void Info(Message msg, const Fields& fields = {}) { Log(Level::kInfo, msg, fields); }
inline void Debug(Message msg, const Fields& fields = {}) { Log(Level::kDebug, msg, fields); }
inline void Trace(Message msg, const Fields& fields = {}) { Log(Level::kTrace, msg, fields); }

// Caller reporting adds "func" and "file" to every entry.
void SetReportCaller(bool on);

// Replaces every output; the gate becomes the most verbose output level.
// Used by InitLogger and by tests.
void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
void AddOutput(std::shared_ptr<Output> output);
void RemoveOutput(const std::shared_ptr<Output>& output);
std::vector<std::shared_ptr<Output>> Outputs();
void FlushAll();

// Line forms shared by the outputs.
enum class Form {
  kBuiltinText,  // key=value, RFC 3339 time stamps with whole seconds
  kText,         // key=value, RFC 3339 with milliseconds
  kJSON,         // one JSON object, "@timestamp"/"message" keys
};
std::string FormatLine(const Entry& entry, Form form);  // without the line break

// Writes lines to a file descriptor (standard output or error) in one write.
std::shared_ptr<Output> NewStreamOutput(int fd, Level level, Form form);

}  // namespace dpx::logging
