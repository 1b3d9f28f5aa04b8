// Chain-monitoring metrics: counters, gauges, texts and timing histograms that
// the spooler writes as Checkmk "kd_generic_metrics" lines.
//
// Every metric locks itself: updates from any task only take that metric's
// own lock. A metric whose value was never set produces no line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/async/time_source.h"
#include "pkg/errors/result.h"

namespace dpx::chainmonitoring {

using TimePoint = std::chrono::system_clock::time_point;

enum class MetricType : int {
  kUnknown = 0,
  kGauge = 1,
  kRate = 2,
  kString = 3,
  kState = 4,
  kTimestamp = 5,
  kHistogram = 6,
  kStats = 7,
};
std::string_view ToString(MetricType t);

enum class Unit : int {
  kNoUnit = 0,
  kBit = 1,
  kByte = 2,
  kKilobit = 3,
  kKilobyte = 4,
  kMegabit = 5,
  kMegabyte = 6,
  kGigabit = 7,
  kGigabyte = 8,
  kSeconds = 9,
  kMilliseconds = 10,
  kMinutes = 11,
};
std::string_view ToString(Unit u);

enum class UnitRate : int {
  kNoRate = 0,
  kPerSecond = 1,
  kPerMinute = 2,
  kPerHour = 3,
};
std::string_view ToString(UnitRate r);
std::chrono::nanoseconds Duration(UnitRate r);
inline constexpr UnitRate kDefaultRate = UnitRate::kPerMinute;

enum class Aggregate : int {
  kAvg = 0,
  kMedian = 1,
  kP95 = 2,
  kMax = 3,
  kCount = 4,
};
std::string_view ToString(Aggregate a);

// A title or subtitle may hold only ASCII letters, digits, "_", "-" and ".";
// the empty text passes.
bool IsValidName(std::string_view name);
// Replaces every maximal run of characters outside the title alphabet by
// `replacement` ("a b,c" -> "a_b_c" with "_").
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement);

// Formats float values: "%.<precision>f", or "%f" for precision 0.
class FloatFormatter {
 public:
  explicit FloatFormatter(unsigned precision) : precision_(precision) {}
  std::string GetFormatString() const;
  std::string Format(double v) const;

 private:
  unsigned precision_;
};
const FloatFormatter& DefaultFloatFormatter();  // one decimal

class Identifiable {
 public:
  virtual ~Identifiable() = default;
  // [title] or [title, subtitle].
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  // title, or "title,subtitle".
  virtual std::string GetTitle() const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The metric's lines without the check name in front.
  virtual std::vector<std::string> MarshalLines() = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  virtual void IncrementBy(std::int64_t n) = 0;
};

// What the store keeps: any metric it can identify and write.
class StoredMetric : public Identifiable, public Marshaler {};

// The state shared by the single-valued metrics (gauge, rate, string).
template <typename T>
class GenericMetric : public StoredMetric {
 public:
  std::vector<std::string> GetIdentifier() const override;
  MetricType GetMetricType() const override { return type_; }
  std::string GetTitle() const override;
  std::vector<std::string> MarshalLines() override;

  T GetValue() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void SetValue(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    value_set_ = true;
  }

  const std::string& title() const { return title_; }
  const std::string& subtitle() const { return subtitle_; }

 protected:
  GenericMetric(MetricType type, std::string title, std::string subtitle)
      : title_(std::move(title)), subtitle_(std::move(subtitle)), type_(type) {}

  void SetUnitIfUnset(Unit u) {
    std::lock_guard lock(mu_);
    if (unit_ == Unit::kNoUnit) unit_ = u;
  }
  void SetRateIfUnset(UnitRate r) {
    std::lock_guard lock(mu_);
    if (rate_ == UnitRate::kNoRate) rate_ = r;
  }

  const std::string title_;
  const std::string subtitle_;
  const MetricType type_;
  T threshold_{};  // nothing in this service sets one
  Unit unit_ = Unit::kNoUnit;
  UnitRate rate_ = UnitRate::kNoRate;
  T value_{};
  bool value_set_ = false;
  mutable std::mutex mu_;  // guards value_, value_set_, unit_, rate_
};

extern template class GenericMetric<double>;
extern template class GenericMetric<std::uint64_t>;
extern template class GenericMetric<std::string>;

class GaugeMetric final : public GenericMetric<double> {
 public:
  // Fails when the title or a non-empty subtitle is outside the title alphabet.
  static errors::Result<std::shared_ptr<GaugeMetric>> New(std::string title, std::string subtitle);
  GaugeMetric& WithUnit(Unit u) {
    SetUnitIfUnset(u);
    return *this;
  }

 private:
  using GenericMetric::GenericMetric;
};

class StringMetric final : public GenericMetric<std::string> {
 public:
  static errors::Result<std::shared_ptr<StringMetric>> New(std::string title, std::string subtitle);

 private:
  using GenericMetric::GenericMetric;
};

// A cumulative event counter; the monitoring side derives the rate.
class RateMetric final : public GenericMetric<std::uint64_t>, public Counter {
 public:
  static errors::Result<std::shared_ptr<RateMetric>> New(std::string title, std::string subtitle);
  RateMetric& WithUnit(Unit u) {
    SetUnitIfUnset(u);
    return *this;
  }
  RateMetric& WithRate(UnitRate r) {
    SetRateIfUnset(r);
    return *this;
  }
  void Increment() override { IncrementBy(1); }
  // Negative n changes nothing. Passing 2^64 - 1 restarts the count at 0.
  void IncrementBy(std::int64_t n) override;

 private:
  using GenericMetric::GenericMetric;
};

// Timing samples of a sliding window, written as five derived lines: Avg,
// Median, P95, Max (gauges over the window) and Count (all samples ever).
class HistogramMetric final : public StoredMetric {
 public:
  struct TimeValue {
    TimePoint time;
    double value;
  };

  static errors::Result<std::shared_ptr<HistogramMetric>> New(
      std::string title, std::chrono::nanoseconds interval,
      const async::TimeSource& time = async::RealTimeSource());

  std::vector<std::string> GetIdentifier() const override { return {title_}; }
  MetricType GetMetricType() const override { return MetricType::kHistogram; }
  std::string GetTitle() const override { return title_; }
  std::vector<std::string> MarshalLines() override;

  HistogramMetric& WithUnit(Unit u);
  void Append(double v);
  // The values of the window in append order; drops the expired samples.
  std::vector<double> GetValues();
  std::uint64_t Count() const;
  // Samples kept in memory (the window, plus expired ones not yet dropped).
  std::size_t HeldSamples() const;
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  HistogramMetric(std::string title, std::chrono::nanoseconds interval,
                  const async::TimeSource& time)
      : title_(std::move(title)), interval_(interval), time_(time) {}

  const std::string title_;
  const std::chrono::nanoseconds interval_;
  // The wall clock of the samples.
  const async::TimeSource& time_;
  mutable std::mutex mu_;  // guards everything below
  Unit unit_ = Unit::kNoUnit;
  std::deque<TimeValue> values_;
  std::uint64_t count_ = 0;
};

// The statistic of one aggregate over the values; 0 for no values. kCount
// gives the number of values.
double AggregateValues(Aggregate kind, std::vector<double> values);

}  // namespace dpx::chainmonitoring
