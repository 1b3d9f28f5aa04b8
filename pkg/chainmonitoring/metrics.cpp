/*
 * Builds monitoring lines of the form "type title value" with spaces between the fields, which is
 * why titles are checked at creation and text values are cleaned when written. A single-valued
 * metric copies its state under its lock and formats the copy. A histogram keeps timestamped
 * samples, prunes them by age, and on output passes the remaining values through AggregateValues
 * into short-lived gauges plus one rate, so a single routine defines the line format. A
 * single-valued metric must be set or incremented before it yields a line.
 */
#include "pkg/chainmonitoring/metrics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pkg/logging/logger.h"

namespace dpx::chainmonitoring {

// The switch has no default label, so a compiler can warn when a new enumerator is not handled.
// The return after it covers integers cast to the enum that match no enumerator.
std::string_view ToString(MetricType t) {
  switch (t) {
    case MetricType::kUnknown:
      return "unknown";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kRate:
      return "rate";
    case MetricType::kString:
      return "string";
    case MetricType::kState:
      return "state";
    case MetricType::kTimestamp:
      return "timestamp";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kStats:
      return "stats";
  }
  return "unknown";
}

// Letter case carries meaning here: "b" is bits and "B" is bytes. The text goes straight behind
// the colon of a line's type field.
std::string_view ToString(Unit u) {
  switch (u) {
    case Unit::kNoUnit:
      return "";
    case Unit::kBit:
      return "b";
    case Unit::kByte:
      return "B";
    case Unit::kKilobit:
      return "Kb";
    case Unit::kKilobyte:
      return "kB";
    case Unit::kMegabit:
      return "Mb";
    case Unit::kMegabyte:
      return "MB";
    case Unit::kGigabit:
      return "Gb";
    case Unit::kGigabyte:
      return "GB";
    case Unit::kSeconds:
      return "S";
    case Unit::kMilliseconds:
      return "ms";
    case Unit::kMinutes:
      return "Min";
  }
  return "";
}

std::string_view ToString(UnitRate r) {
  switch (r) {
    case UnitRate::kNoRate:
      return "";
    case UnitRate::kPerSecond:
      return "/s";
    case UnitRate::kPerMinute:
      return "/m";
    case UnitRate::kPerHour:
      return "/h";
  }
  return "";
}

std::chrono::nanoseconds Duration(UnitRate r) {
  switch (r) {
    case UnitRate::kPerSecond:
      return std::chrono::seconds(1);
    case UnitRate::kPerHour:
      return std::chrono::hours(1);
    // A missing rate counts as one minute, the same length as kDefaultRate.
    case UnitRate::kNoRate:
    case UnitRate::kPerMinute:
      break;
  }
  return std::chrono::minutes(1);
}

std::string_view ToString(Aggregate a) {
  switch (a) {
    case Aggregate::kAvg:
      return "Avg";
    case Aggregate::kMedian:
      return "Median";
    case Aggregate::kP95:
      return "P95";
    case Aggregate::kMax:
      return "Max";
    case Aggregate::kCount:
      return "Count";
  }
  return "";
}

namespace {

// Explicit ranges keep the result independent of the locale. Bytes of multi-byte UTF-8 characters
// match none of them, whether char is signed or not.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

errors::Error CheckTitles(const std::string& title, const std::string& subtitle) {
  if (!IsValidName(title) || !IsValidName(subtitle)) {
    return errors::Errorf(
        "invalid title, contains spaces or special characters: title '{}', subtitle '{}'", title,
        subtitle);
  }
  return {};
}

// Go-compatible "%f"-style texts for the values that have no decimal form.
std::string FormatFixed(double v, unsigned precision) {
  // NaN and infinities are handled before fmt, which would write them in lower case and without
  // the plus sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, precision);
}

std::string ValueString(double v) { return DefaultFloatFormatter().Format(v); }
std::string ValueString(std::uint64_t v) { return std::to_string(v); }
// The value is the last part of a space-separated line, where a raw space would look like the
// start of another field.
std::string ValueString(const std::string& v) { return ReplaceInvalidCharacters(v, "_"); }

bool ThresholdSet(double v) { return v != 0; }
bool ThresholdSet(std::uint64_t v) { return v != 0; }
bool ThresholdSet(const std::string& v) { return !v.empty(); }

}  // namespace

bool IsValidName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), IsNameChar);
}

// The flag in_run is set by the first bad character of a run, so the rest of that run adds
// nothing. With "_", "a  b" gives "a_b", and a bad character at either end still leaves one "_"
// there. The replacement itself is not checked against the alphabet.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement) {
  std::string out;
  out.reserve(in.size());
  bool in_run = false;
  for (char c : in) {
    if (IsNameChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += replacement;
      in_run = true;
    }
  }
  return out;
}

std::string FloatFormatter::GetFormatString() const {
  return precision_ == 0 ? "%f" : fmt::format("%.{}f", precision_);
}

// Precision 0 means six decimals, not none, because a bare "%f" prints six. This must stay in step
// with GetFormatString.
std::string FloatFormatter::Format(double v) const {
  return FormatFixed(v, precision_ == 0 ? 6 : precision_);
}

const FloatFormatter& DefaultFloatFormatter() {
  static const FloatFormatter f(1);
  return f;
}

// --- single-valued metrics ---------------------------------------------------

template <typename T>
std::vector<std::string> GenericMetric<T>::GetIdentifier() const {
  if (subtitle_.empty()) return {title_};
  return {title_, subtitle_};
}

// The comma is outside the title alphabet, so a joined title splits back into its two parts
// without ambiguity.
template <typename T>
std::string GenericMetric<T>::GetTitle() const {
  if (subtitle_.empty()) return title_;
  return title_ + "," + subtitle_;
}

template <typename T>
std::vector<std::string> GenericMetric<T>::MarshalLines() {
  // State is copied under the lock and formatted after its release, so updating tasks do not wait
  // for string building.
  T value;
  Unit unit;
  UnitRate rate;
  {
    std::lock_guard lock(mu_);
    if (!value_set_) return {};
    value = value_;
    unit = unit_;
    rate = rate_;
  }
  std::string type_field;
  if (!subtitle_.empty()) type_field = "multi,";
  type_field += ToString(type_);
  const bool is_rate = type_ == MetricType::kRate;
  // Gauges and rates alone carry a suffix. The colon appears as soon as a unit or a rate exists,
  // even if the unit text is empty: a rate per minute without a unit gives "rate:/m", a gauge in
  // milliseconds gives "gauge:ms".
  if (type_ == MetricType::kGauge || is_rate) {
    if (unit != Unit::kNoUnit || (is_rate && rate != UnitRate::kNoRate)) {
      type_field += ':';
      type_field += ToString(unit);
    }
    if (is_rate && rate != UnitRate::kNoRate) type_field += ToString(rate);
  }
  std::string line = fmt::format("{} {} {}", type_field, GetTitle(), ValueString(value));
  // A zero or empty threshold means that none is set, and the line then ends with the value.
  if (ThresholdSet(threshold_)) {
    line += ' ';
    line += ValueString(threshold_);
  }
  return {std::move(line)};
}

// The member templates are defined in this source file, and the header declares these
// instantiations extern. A metric over another value type needs its own pair of lines, or linking
// fails.
template class GenericMetric<double>;
template class GenericMetric<std::uint64_t>;
template class GenericMetric<std::string>;

errors::Result<std::shared_ptr<GaugeMetric>> GaugeMetric::New(std::string title,
                                                              std::string subtitle) {
  if (auto err = CheckTitles(title, subtitle)) return err;
  // The inherited constructor is protected, so std::make_shared could not call it. The strings are
  // moved only after the check, which needs them intact for its error text.
  return std::shared_ptr<GaugeMetric>(
      new GaugeMetric(MetricType::kGauge, std::move(title), std::move(subtitle)));
}

errors::Result<std::shared_ptr<StringMetric>> StringMetric::New(std::string title,
                                                                std::string subtitle) {
  if (auto err = CheckTitles(title, subtitle)) return err;
  return std::shared_ptr<StringMetric>(
      new StringMetric(MetricType::kString, std::move(title), std::move(subtitle)));
}

errors::Result<std::shared_ptr<RateMetric>> RateMetric::New(std::string title,
                                                            std::string subtitle) {
  if (auto err = CheckTitles(title, subtitle)) return err;
  return std::shared_ptr<RateMetric>(
      new RateMetric(MetricType::kRate, std::move(title), std::move(subtitle)));
}

// A negative n returns before value_set_ is touched, so a fresh counter stays silent, while n = 0
// marks it as set and makes it write 0. The limit is tested by subtraction because the sum itself
// could wrap: at 2^64 - 3, adding 2 fits exactly, adding 5 gives 0.
void RateMetric::IncrementBy(std::int64_t n) {
  if (n < 0) return;
  const auto add = static_cast<std::uint64_t>(n);
  std::lock_guard lock(mu_);
  // The count restarts at 0 instead of wrapping to the remainder.
  value_ = value_ > std::numeric_limits<std::uint64_t>::max() - add ? 0 : value_ + add;
  value_set_ = true;
}

// --- histogram ---------------------------------------------------------------

errors::Result<std::shared_ptr<HistogramMetric>> HistogramMetric::New(
    std::string title, std::chrono::nanoseconds interval, const async::TimeSource& time) {
  if (!IsValidName(title)) {
    return errors::Errorf("invalid title, contains spaces or special characters: '{}'", title);
  }
  return std::shared_ptr<HistogramMetric>(new HistogramMetric(std::move(title), interval, time));
}

// The first unit other than kNoUnit stays; later calls are ignored.
HistogramMetric& HistogramMetric::WithUnit(Unit u) {
  std::lock_guard lock(mu_);
  if (unit_ == Unit::kNoUnit) unit_ = u;
  return *this;
}

// Only the front of the deque is examined, and the loop stops at the first sample still inside the
// window. A sample exactly one interval old counts as expired, as in GetValues.
void HistogramMetric::Append(double v) {
  const TimePoint now = time_.SystemTime();
  std::lock_guard lock(mu_);
  // Samples that left the window are dropped here too, so that a histogram
  // nobody writes out (spooler disabled or not started) keeps one window of
  // samples instead of growing for the life of the process.
  const TimePoint oldest = now - interval_;
  while (!values_.empty() && values_.front().time <= oldest) values_.pop_front();
  values_.push_back({now, v});
  // The total covers expired samples too, so it is never reduced when values_ shrinks.
  ++count_;
}

std::size_t HistogramMetric::HeldSamples() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

std::uint64_t HistogramMetric::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::vector<double> HistogramMetric::GetValues() {
  const TimePoint oldest = time_.SystemTime() - interval_;
  std::lock_guard lock(mu_);
  // This scans the whole deque instead of stopping at the first fresh sample, so an expired one is
  // found even if a wall clock step left the times out of order.
  std::erase_if(values_, [&](const TimeValue& tv) {
    if (tv.time > oldest) return false;
    if (logging::Enabled(logging::Level::kTrace)) {
      logging::Trace(fmt::format("Removing expired value measured at {:%Y-%m-%dT%H:%M:%S}Z",
                                 fmt::gmtime(std::chrono::system_clock::to_time_t(tv.time))));
    }
    return true;
  });
  std::vector<double> out;
  out.reserve(values_.size());
  for (const auto& tv : values_) out.push_back(tv.value);
  return out;
}

std::vector<std::string> HistogramMetric::MarshalLines() {
  Unit unit;
  {
    // The lock is released before GetValues and Count, which take the same non-recursive mutex
    // themselves; holding it here would deadlock. A sample appended between those two calls shows
    // up in Count but not in the statistics.
    std::lock_guard lock(mu_);
    unit = unit_;
  }
  const std::vector<double> values = GetValues();
  const std::uint64_t count = Count();
  std::vector<std::string> lines;
  lines.reserve(5);
  for (Aggregate kind : {Aggregate::kAvg, Aggregate::kMedian, Aggregate::kP95, Aggregate::kMax}) {
    // The temporary gauge exists only to reuse its line format, with the aggregate name as
    // subtitle. An empty window still gives a line, since SetValue is called with 0.
    auto gauge = GaugeMetric::New(title_, std::string(ToString(kind)));
    if (!gauge.ok()) continue;  // the title was checked at creation
    (*gauge)->WithUnit(unit).SetValue(AggregateValues(kind, values));
    for (auto& l : (*gauge)->MarshalLines()) lines.push_back(std::move(l));
  }
  auto total = RateMetric::New(title_, std::string(ToString(Aggregate::kCount)));
  if (total.ok()) {
    (*total)->WithRate(kDefaultRate).SetValue(count);
    for (auto& l : (*total)->MarshalLines()) lines.push_back(std::move(l));
  }
  return lines;
}

// The values are taken by copy, so sorting them leaves the caller's order alone.
double AggregateValues(Aggregate kind, std::vector<double> values) {
  const std::size_t n = values.size();
  if (kind == Aggregate::kCount) return static_cast<double>(n);
  if (n == 0) return 0;
  switch (kind) {
    case Aggregate::kAvg: {
      double sum = 0;
      for (double v : values) sum += v;
      return sum / static_cast<double>(n);
    }
    case Aggregate::kMax:
      return *std::max_element(values.begin(), values.end());
    case Aggregate::kMedian: {
      std::sort(values.begin(), values.end());
      if (n % 2 == 1) return values[n / 2];
      return (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    case Aggregate::kP95: {
      // One value would give rank 0, and values[rank - 1] would then index out of range.
      if (n == 1) return values[0];
      std::sort(values.begin(), values.end());
      // x = 0.95 * n, in integers so that whole ranks are recognised exactly.
      const std::size_t hundredfold = 95 * n;
      const std::size_t rank = hundredfold / 100;  // floor(x), 1-based, >= 1 for n >= 2
      // For n = 20 the product is 1900, so rank 19 is exact and values[18] is the answer. For n =
      // 10 it is 950, so ranks 9 and 10 are averaged. The rank stays below n, which keeps
      // values[rank] in range.
      if (hundredfold % 100 == 0) return values[rank - 1];
      return (values[rank - 1] + values[rank]) / 2;
    }
    case Aggregate::kCount:
      break;
  }
  return 0;
}

}  // namespace dpx::chainmonitoring
