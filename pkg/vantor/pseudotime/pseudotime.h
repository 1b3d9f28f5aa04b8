// The time value of VT documents.
//
// VT wants time stamps as "2024-03-07T05:06:07.089Z": always UTC, always three
// fraction digits (truncated, never rounded), the year unpadded. Apart from its
// JSON text a PseudoIso8601Time behaves like a plain point in time: it
// compares, and it reads RFC 3339 text with any offset and fraction.
#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

namespace dpx::vantor::pseudotime {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

class PseudoIso8601Time {
 public:
  // The zero time: earlier than every other time. Builders replace it by "now".
  PseudoIso8601Time() = default;
  PseudoIso8601Time(TimePoint t) : time_(t), set_(true) {}  // NOLINT(google-explicit-constructor)

  static PseudoIso8601Time Now();

  bool IsZero() const { return !set_; }
  // The instant; the Unix epoch for the zero time.
  TimePoint Time() const { return time_; }

  // The text without quotes, e.g. 2024-03-07T05:06:07.089Z. The zero time is
  // written as the first instant of year 1, as the VT peers know it.
  std::string String() const;
  // Appends the JSON string (with quotes) to out.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const;

  // Reads RFC 3339 text ("2024-03-07T05:06:07.089123+01:00", "...Z"); the
  // years 1678 to 2261, the range of a nanosecond time point.
  static errors::Result<PseudoIso8601Time> Parse(std::string_view text);
  // Reads a JSON string holding RFC 3339 text (quotes included).
  static errors::Result<PseudoIso8601Time> UnmarshalJSON(std::string_view raw);

  friend bool operator==(const PseudoIso8601Time& a, const PseudoIso8601Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.time_ == b.time_);
  }
  friend std::strong_ordering operator<=>(const PseudoIso8601Time& a, const PseudoIso8601Time& b) {
    if (a.set_ != b.set_)
      return a.set_ ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.set_) return std::strong_ordering::equal;
    return a.time_ <=> b.time_;
  }

 private:
  TimePoint time_{};
  bool set_ = false;
};

}  // namespace dpx::vantor::pseudotime
