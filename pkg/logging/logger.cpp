/*
 * Turns log calls into entries and passes them to a process-wide list of outputs. Log first
 * compares the level with an atomic gate, so a call that no output wants costs little; otherwise
 * it builds the entry, shortens long text and writes it to each output whose level admits it.
 * Changing the list takes the lock exclusively and recomputes the gate, while logging shares it.
 * FormatLine renders an entry as JSON or as key=value text, and the stream output writes that line
 * to a file descriptor.
 */
#include "pkg/logging/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

namespace dpx::logging {
namespace {

// mu guards only outputs; gate and report_caller are atomics so that Log can read them without a
// lock. The gate holds the highest level number among the outputs and must be recomputed with
// every change to the list.
struct State {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Output>> outputs;
  std::atomic<int> gate{static_cast<int>(Level::kInfo)};
  std::atomic<bool> report_caller{false};
};

State& GlobalState() {
  // Built-in set-up: standard error, built-in text form, info level. Never
  // destroyed, so that tasks still logging during process exit are safe.
  static State* s = [] {
    auto* st = new State;
    st->outputs.push_back(NewStreamOutput(STDERR_FILENO, Level::kInfo, Form::kBuiltinText));
    return st;
  }();
  return *s;
}

void RecomputeGate(State& s) {
  // Without outputs the gate stays at -1, below any non-negative level number, so entries are
  // turned away before they are built. The callers hold the lock exclusively.
  int gate = -1;
  for (const auto& o : s.outputs) gate = std::max(gate, static_cast<int>(o->level()));
  s.gate.store(gate, std::memory_order_relaxed);
}

// "void dpx::async::PeriodicTask::Start(const dpx::async::StopSignal&)" →
// "dpx::async::PeriodicTask::Start"
std::string ShortFunctionName(std::string_view full) {
  // Without a parenthesis find gives npos, and substr then keeps the whole name.
  auto paren = full.find('(');
  std::string_view head = full.substr(0, paren);
  // Skip the return type: the name starts after the last blank outside templates.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    // Blanks inside template arguments do not count: "std::map<int, long> ns::Make(int)" gives
    // "ns::Make", because the last blank at depth 0 follows the '>'.
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

std::string TimeText(std::int64_t unix_nanos, bool millis) {
  std::time_t secs = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
  // For 1'234'567'890 ns the seconds are 1 and the milliseconds 1234 % 1000 = 234.
  int ms = static_cast<int>((unix_nanos / 1'000'000) % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis) out += fmt::format(".{:03}", ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before the offset is made positive, so that hours and minutes both print
    // without one: -12600 s gives 3 h and 1800 / 60 = 30 min, "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Empty text is quoted so that the pair still shows a value. Bytes outside the listed ASCII
// characters, including those of UTF-8 text, also lead to quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+' ||
                 c == ':';
    if (!plain) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Reading the bytes as unsigned matters: as negative chars, UTF-8 bytes from 0x80 up would pass
  // the < 0x20 test below and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Only the value is quoted where needed; the key is written as it stands.
void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += NeedsQuoting(value) ? Quote(value) : std::string(value);
}

class StreamOutput final : public Output {
 public:
  StreamOutput(int fd, Level level, Form form) : fd_(fd), level_(level), form_(form) {}
  Level level() const override { return level_; }
  void Write(const Entry& entry) override {
    std::string line = FormatLine(entry, form_);
    line += '\n';
    // Held until the whole line is out, because write may take only part of it and another
    // thread's line could otherwise land in between.
    std::lock_guard lock(mu_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal that interrupts the write leads to another try; any other error drops the rest
        // of the line without a report.
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  Level level_;
  Form form_;
  std::mutex mu_;
};

}  // namespace

// Case does not matter, and both "warn" and "warning" are accepted. Unknown or empty names give
// nullopt, which leaves the fallback to the caller.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string Field::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value_);
}

std::string FormatLine(const Entry& entry, Form form) {
  if (form == Form::kJSON) {
    nlohmann::json j = nlohmann::json::object();
    // Fields go in before the fixed keys, so a field named "level" or "message" is overwritten by
    // the entry's own value.
    for (const auto& f : entry.fields) {
      std::visit([&](const auto& v) { j[f.key()] = v; }, f.value());
    }
    j["@timestamp"] = TimeText(entry.unix_nanos, true);
    j["level"] = LevelName(entry.level);
    j["message"] = entry.message;
    if (!entry.func.empty()) j["func"] = entry.func;
    if (!entry.file.empty()) j["file"] = entry.file;
    // The -1 keeps the object on one line, and the replace handler substitutes invalid UTF-8,
    // where the default handler would throw out of the log call.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string line;
  // Only the kText form shows milliseconds; the built-in form stops at whole seconds.
  AppendPair(line, "time", TimeText(entry.unix_nanos, form == Form::kText));
  AppendPair(line, "level", LevelName(entry.level));
  AppendPair(line, "msg", entry.message);
  if (!entry.func.empty()) AppendPair(line, "func", entry.func);
  if (!entry.file.empty()) AppendPair(line, "file", entry.file);
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields.size());
  for (const auto& f : entry.fields) sorted.push_back(&f);
  // Sorted by key through pointers, so the fields are not copied; the stable sort keeps fields
  // with equal keys in the order given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key() < b->key(); });
  for (const Field* f : sorted) AppendPair(line, f->key(), f->Text());
  return line;
}

std::shared_ptr<Output> NewStreamOutput(int fd, Level level, Form form) {
  return std::make_shared<StreamOutput>(fd, level, form);
}

std::string CutValue(std::string_view text) {
  if (text.size() <= kMaxValueBytes) return std::string(text);
  std::size_t keep = kMaxValueBytes;
  // Back to the start of a UTF-8 character, so that the kept part stays
  // valid text (continuation bytes are 10xxxxxx).
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // The marker and the original size come on top of the kept part, so the result can be longer
  // than kMaxValueBytes.
  return fmt::format("{}{}{}]", text.substr(0, keep), kCutMarker, text.size());
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= GlobalState().gate.load(std::memory_order_relaxed);
}

void Log(Level level, Message msg, const Fields& fields) {
  State& s = GlobalState();
  if (static_cast<int>(level) > s.gate.load(std::memory_order_relaxed)) return;
  Entry entry;
  entry.unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  entry.level = level;
  entry.message = CutValue(msg.text);
  if (s.report_caller.load(std::memory_order_relaxed)) {
    entry.func = ShortFunctionName(msg.loc.function_name());
    entry.file = fmt::format("{}:{}", msg.loc.file_name(), msg.loc.line());
  }
  entry.fields.reserve(fields.size());
  for (const auto& f : fields) {
    // Only string fields can be long enough to need cutting; others are copied unchanged.
    const auto* text = std::get_if<std::string>(&f.value());
    if (text != nullptr && text->size() > kMaxValueBytes) {
      entry.fields.emplace_back(f.key(), CutValue(*text));
    } else {
      entry.fields.push_back(f);
    }
  }
  // The lock is shared, so several threads can be inside Write at once and each output must
  // protect itself. A Write that called AddOutput or RemoveOutput would block on the lock its own
  // thread holds.
  std::shared_lock lock(s.mu);
  for (const auto& o : s.outputs) {
    // The gate admits whatever the most verbose output wants, so each output's own level must be
    // checked again.
    if (static_cast<int>(level) <= static_cast<int>(o->level())) o->Write(entry);
  }
}

void Panic(Message msg, const Fields& fields) {
  Log(Level::kPanic, msg, fields);
  // abort does not run destructors, so whatever the outputs hold back must be flushed first.
  FlushAll();
  std::abort();
}

void Fatal(Message msg, const Fields& fields) {
  Log(Level::kFatal, msg, fields);
  FlushAll();
  // _Exit skips destructors and exit handlers, so other threads can go on logging until the end;
  // hence the flush just before.
  std::_Exit(1);
}

void SetReportCaller(bool on) { GlobalState().report_caller.store(on); }

void SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  State& s = GlobalState();
  std::unique_lock lock(s.mu);
  s.outputs = std::move(outputs);
  RecomputeGate(s);
}

void AddOutput(std::shared_ptr<Output> output) {
  State& s = GlobalState();
  std::unique_lock lock(s.mu);
  s.outputs.push_back(std::move(output));
  RecomputeGate(s);
}

void RemoveOutput(const std::shared_ptr<Output>& output) {
  State& s = GlobalState();
  std::unique_lock lock(s.mu);
  // The exclusive lock waits for Log calls already writing, so Log no longer writes to this output
  // once the function has returned.
  std::erase(s.outputs, output);
  RecomputeGate(s);
}

std::vector<std::shared_ptr<Output>> Outputs() {
  State& s = GlobalState();
  std::shared_lock lock(s.mu);
  return s.outputs;
}

void FlushAll() {
  // Works on a copy of the list, so Flush runs without the lock and an output removed meanwhile
  // stays alive until the loop ends.
  for (const auto& o : Outputs()) o->Flush();
}

}  // namespace dpx::logging
