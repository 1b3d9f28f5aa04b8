// A small Prometheus client: counter, gauge and histogram vectors with
// labels, a registry, process metrics and the text exposition format 0.0.4.
//
//   auto requests = prometheus::NewCounterVec("http_requests_total", "The total ...",
//                                             {"path", "method"});
//   registry.Register(requests);
//   requests->With({"/x", "GET"}).Inc();
//   std::string body = prometheus::WriteText(registry.Gather());
//
// All operations are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace dpx::metrics::prometheus {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// 0.005 … 10 seconds.
const std::vector<double>& DefaultBuckets();

enum class MetricKind { kCounter, kGauge, kHistogram, kUntyped };
std::string_view ToString(MetricKind k);

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// One exposed line: name (with its suffix such as _bucket), labels, value.
struct Sample {
  std::string name;
  LabelPairs labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricKind kind = MetricKind::kUntyped;
  std::vector<Sample> samples;
};

// Anything that contributes families to a registry.
class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector exposes (checked for clashes).
  virtual std::vector<std::string> Names() const = 0;
  // Appends the current families; a family without samples may be left out.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative values are ignored: a counter only goes up.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>* upper_bounds)
      : bounds_(upper_bounds), counts_(upper_bounds->size(), 0) {}
  void Observe(double v);
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per upper bound
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Get() const;

 private:
  const std::vector<double>* bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;  // non-cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// A family of one kind, one child per combination of label values.
template <typename Child>
class Vec : public Collector {
 public:
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

  // The child for these label values (one per label name, in order), made on
  // first use. A wrong number of values gives a child that is never exposed
  // (and logs an error): recording must not fail.
  Child& With(const std::vector<std::string>& label_values);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

 protected:
  Vec(MetricKind kind, std::string name, std::string help, std::vector<std::string> label_names,
      std::vector<double> buckets = {})
      : kind_(kind),
        name_(std::move(name)),
        help_(std::move(help)),
        label_names_(std::move(label_names)),
        buckets_(std::move(buckets)) {}

 private:
  std::unique_ptr<Child> MakeChild() const;

  const MetricKind kind_;
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
  std::unique_ptr<Child> stray_;  // target of calls with a wrong label count
};

class CounterVec final : public Vec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
      : Vec(MetricKind::kCounter, std::move(name), std::move(help), std::move(label_names)) {}
};

class GaugeVec final : public Vec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
      : Vec(MetricKind::kGauge, std::move(name), std::move(help), std::move(label_names)) {}
};

class HistogramVec final : public Vec<Histogram> {
 public:
  // Buckets must ascend; empty gives DefaultBuckets().
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets = {})
      : Vec(MetricKind::kHistogram, std::move(name), std::move(help), std::move(label_names),
            buckets.empty() ? DefaultBuckets() : std::move(buckets)) {}
};

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> buckets = {});

// The standard process_* metrics of the calling process, read from /proc at
// every scrape.
std::shared_ptr<Collector> NewProcessCollector();

class Registry {
 public:
  // Fails when a name is invalid or already registered (by another
  // collector), or when a label name is invalid.
  errors::Error Register(std::shared_ptr<Collector> collector);
  // Removes the collector; false when it was not registered.
  bool Unregister(const std::shared_ptr<Collector>& collector);
  // Every family with at least one sample, sorted by name; the samples of a
  // family sorted by label values.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, const Collector*> names_;
};

// The process-wide registry; the process collector is registered in it.
Registry& DefaultRegistry();

// The text exposition of the families: "# HELP", "# TYPE" and sample lines.
std::string WriteText(const std::vector<MetricFamily>& families);

// Value texts as Prometheus clients write them: shortest exact form, "+Inf",
// "-Inf", "NaN" (1, 0.005, 2.5, 1e+06, 1.7e+09).
std::string FormatValue(double v);
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace dpx::metrics::prometheus
