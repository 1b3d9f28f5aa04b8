/*
 * Keeps metric values in memory and renders them as Prometheus text. Callers get a child from a
 * vector through With() and update it; Registry::Gather() later asks the registered collectors to
 * append their families, sorts these by name, and WriteText() turns them into lines. Counters and
 * gauges are single atomics, while histograms, vectors and the registry guard their state with a
 * mutex of their own. A scrape takes a vector's lock first and a histogram's inside it, after the
 * registry's lock has been released. Process metrics hold no state and are read from /proc when
 * collected.
 */
#include "pkg/metrics/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::metrics::prometheus {

// Built on first use and kept until the program ends, so a Histogram may hold a pointer to it. The
// bounds ascend, as the binary search in Observe() needs.
const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

std::string_view ToString(MetricKind k) {
  switch (k) {
    case MetricKind::kCounter:
      return "counter";
    case MetricKind::kGauge:
      return "gauge";
    case MetricKind::kHistogram:
      return "histogram";
    case MetricKind::kUntyped:
      // Shares the return below with values outside the enum.
      break;
  }
  return "untyped";
}

// --- values ------------------------------------------------------------------

void Counter::Add(double v) {
  // Written as a negated >= so that NaN, which fails every comparison, is dropped too. A single
  // NaN added to the total would leave it NaN for good.
  if (!(v >= 0)) return;
  // Relaxed order is enough: the addition itself is atomic, and no other data is published through
  // this value.
  value_.fetch_add(v, std::memory_order_relaxed);
}

// Takes negative amounts, unlike Counter::Add(). A NaN sticks until the next Set().
void Gauge::Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }

void Histogram::Observe(double v) {
  // The first bucket whose upper bound holds v; beyond the last: only +Inf.
  const auto it = std::lower_bound(bounds_->begin(), bounds_->end(), v);
  // With the default buckets 0.005 gives index 0, 0.006 gives 1, and 20 gives 11, which equals
  // counts_.size(). The search needs no lock because the bounds are not changed after
  // construction.
  const auto index = static_cast<std::size_t>(it - bounds_->begin());
  // Bucket, count and sum change under one lock, so Get() cannot see an observation half recorded.
  std::lock_guard lock(mu_);
  if (index < counts_.size()) ++counts_[index];
  ++count_;
  sum_ += v;
}

// Turns the per-bucket counts into running totals: counts 1, 1, 0, 1 become 1, 2, 2, 3.
// Observations above the last bound appear in count alone, so the last total can be smaller than
// count.
Histogram::Snapshot Histogram::Get() const {
  Snapshot s;
  std::lock_guard lock(mu_);
  s.cumulative.reserve(counts_.size());
  std::uint64_t running = 0;
  for (std::uint64_t c : counts_) {
    running += c;
    s.cumulative.push_back(running);
  }
  s.count = count_;
  s.sum = sum_;
  return s;
}

// --- vectors -----------------------------------------------------------------

template <>
std::unique_ptr<Counter> Vec<Counter>::MakeChild() const {
  return std::make_unique<Counter>();
}
template <>
std::unique_ptr<Gauge> Vec<Gauge>::MakeChild() const {
  return std::make_unique<Gauge>();
}
template <>
std::unique_ptr<Histogram> Vec<Histogram>::MakeChild() const {
  // The histogram keeps this pointer to the vector's own buckets_. That member is declared before
  // children_ and stray_, so it is destroyed after them.
  return std::make_unique<Histogram>(&buckets_);
}

// Lookup and creation share one lock, so two threads asking for the same new labels get the same
// child. The returned reference outlives the lock: the map holds the child by pointer and no
// method removes children. It must not be used after the vector is gone.
template <typename Child>
Child& Vec<Child>::With(const std::vector<std::string>& label_values) {
  std::lock_guard lock(mu_);
  if (label_values.size() != label_names_.size()) {
    logging::Error(fmt::format("metric {} takes {} label values, got {}", name_,
                               label_names_.size(), label_values.size()));
    // One stray child serves all calls with a wrong count. It stays outside children_, which is
    // what Collect() walks.
    if (!stray_) stray_ = MakeChild();
    return *stray_;
  }
  // For a new key operator[] inserts a null pointer, which the next line replaces with a real
  // child.
  auto& child = children_[label_values];
  if (!child) child = MakeChild();
  return *child;
}

namespace {

// Indexes both lists by position, so they must be equally long; With() checks that before it
// stores a key.
LabelPairs Pairs(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  LabelPairs out;
  out.reserve(names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], values[i]);
  return out;
}

void AddSamples(const Counter& c, const std::string& name, LabelPairs labels,
                std::vector<Sample>& out) {
  out.push_back({name, std::move(labels), c.Value()});
}

void AddSamples(const Gauge& g, const std::string& name, LabelPairs labels,
                std::vector<Sample>& out) {
  out.push_back({name, std::move(labels), g.Value()});
}

// Expands one histogram into bounds.size() + 3 samples, so 14 for the 11 default buckets. The
// bounds must be the list the histogram was built with, since cumulative is matched to them by
// position.
void AddSamples(const Histogram& h, const std::vector<double>& bounds, const std::string& name,
                const LabelPairs& labels, std::vector<Sample>& out) {
  // All samples come from one snapshot, which keeps the +Inf bucket equal to _count while other
  // threads record.
  const Histogram::Snapshot s = h.Get();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    LabelPairs l = labels;
    l.emplace_back("le", FormatValue(bounds[i]));
    out.push_back({name + "_bucket", std::move(l), static_cast<double>(s.cumulative[i])});
  }
  LabelPairs inf = labels;
  inf.emplace_back("le", "+Inf");
  out.push_back({name + "_bucket", std::move(inf), static_cast<double>(s.count)});
  out.push_back({name + "_sum", labels, s.sum});
  out.push_back({name + "_count", labels, static_cast<double>(s.count)});
}

}  // namespace

template <typename Child>
void Vec<Child>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{name_, help_, kind_, {}};
  // Held while all children are read, so With() on this vector waits for a running scrape.
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {  // ordered by label values
    // Decided at compile time, because the histogram overload takes the bounds as an extra
    // argument.
    if constexpr (std::is_same_v<Child, Histogram>) {
      AddSamples(*child, buckets_, name_, Pairs(label_names_, values), family.samples);
    } else {
      AddSamples(*child, name_, Pairs(label_names_, values), family.samples);
    }
  }
  // A vector whose With() has not yet made a child adds no family, and so no HELP or TYPE lines.
  if (!family.samples.empty()) out.push_back(std::move(family));
}

// With(), Collect() and MakeChild() have their bodies in this file, so the templates are
// instantiated here for other files to link against. A new child type needs a line here and its
// own MakeChild().
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(label_names));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(label_names));
}

// The bounds are passed on as given. Observe() searches them with std::lower_bound, so the caller
// must supply them in ascending order.
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> buckets) {
  return std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(label_names),
                                        std::move(buckets));
}

// --- process metrics ---------------------------------------------------------

namespace {

// Reads its sources afresh in each Collect() and keeps no members, so concurrent scrapes share
// nothing. A family whose source cannot be read is left out.
class ProcessCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override {
    // Must match the names used in Collect(): the registry checks clashes against this list, not
    // against the collected families.
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<std::string> stat = ReadStat();
    // Fields after the command name start with field 3 (state).
    auto field = [&](std::size_t n) -> double {
      // n is the field number counted from 1 as in proc(5), and stat[0] is field 3, so field(14)
      // reads stat[11]. A field beyond the end of the line yields NaN.
      const std::size_t i = n - 3;
      if (i >= stat.size()) return std::nan("");
      return std::strtod(stat[i].c_str(), nullptr);
    };
    // The ticks check protects the divisions below.
    if (!stat.empty() && ticks > 0) {
      // Fields 14 and 15 are user and system time in clock ticks: 250 + 50 ticks at 100 per second
      // give 3 seconds.
      Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          MetricKind::kCounter, (field(14) + field(15)) / static_cast<double>(ticks));
      Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricKind::kGauge,
          field(23));
      // Field 24 counts pages, unlike field 23, which is already in bytes.
      Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          MetricKind::kGauge, field(24) * static_cast<double>(page));
      // Field 22 is the start time in ticks since boot, so the boot time must be added to reach
      // the epoch: boot 1000 and 500 ticks at 100 per second give 1005.
      if (double boot = BootTime(); boot > 0) {
        Add(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", MetricKind::kGauge,
            boot + field(22) / static_cast<double>(ticks));
      }
    }
    if (int fds = OpenFds(); fds >= 0) {
      Add(out, "process_open_fds", "Number of open file descriptors.", MetricKind::kGauge, fds);
    }
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // RLIM_INFINITY is a marker value, not a real limit, so it is exposed as +Inf. The figure is
      // the soft limit, the one in force.
      Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricKind::kGauge,
          lim.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(lim.rlim_cur));
    }
  }

 private:
  static void Add(std::vector<MetricFamily>& out, const char* name, const char* help,
                  MetricKind kind, double value) {
    out.push_back({name, help, kind, {{name, {}, value}}});
  }

  static std::vector<std::string> ReadStat() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    // The command name stands in parentheses and may itself hold spaces or ')', so the split is at
    // the last one: "7 (a) b) S 1" leaves "S" and "1".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
  }

  static double BootTime() {
    std::ifstream in("/proc/stat");
    // Reads the first word of each line and skips the rest until the btime line is found.
    for (std::string key; in >> key;) {
      if (key == "btime") {
        double v = 0;
        in >> v;
        return v;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    // Zero tells Collect() to leave out the start time.
    return 0;
  }

  static int OpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips "." and ".."; the other entries are descriptor numbers.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1;  // the directory being read
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

// --- registry ----------------------------------------------------------------

namespace {

// Label names of the collector's vectors, when it is one.
const std::vector<std::string>* LabelNamesOf(const Collector& c) {
  if (auto* v = dynamic_cast<const CounterVec*>(&c)) return &v->label_names();
  if (auto* v = dynamic_cast<const GaugeVec*>(&c)) return &v->label_names();
  if (auto* v = dynamic_cast<const HistogramVec*>(&c)) return &v->label_names();
  // Other collectors, such as the process collector, get no label check in Register().
  return nullptr;
}

}  // namespace

// Returns an empty error on success. Every check comes before the first change, so a rejected
// collector leaves no trace in the registry.
errors::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return errors::New("no collector given");
  const std::vector<std::string> names = collector->Names();
  for (const auto& n : names) {
    if (!IsValidMetricName(n)) return errors::Errorf("invalid metric name {:?}", n);
  }
  if (const auto* labels = LabelNamesOf(*collector)) {
    std::set<std::string> seen;
    for (const auto& l : *labels) {
      // "le" is refused for vectors of any kind because AddSamples() adds that label to histogram
      // buckets. insert() reports false in second for a repeated name, so {"x", "x"} fails on the
      // second one.
      if (!IsValidLabelName(l) || l == "le" || !seen.insert(l).second) {
        return errors::Errorf("invalid or duplicate label name {:?} of metric {}", l, names.at(0));
      }
    }
  }
  // The clash check and the insertion share one lock; otherwise two threads could both claim a
  // name.
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    if (names_.count(n) != 0) return errors::Errorf("metric {} is already registered", n);
  }
  // Done before the move below empties the pointer. names_ holds raw pointers, which stay valid
  // because collectors_ owns the collector.
  for (const auto& n : names) names_[n] = collector.get();
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  std::lock_guard lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), collector);
  if (it == collectors_.end()) return false;
  // Frees all names of this collector, found by its address, while collectors_ still holds it.
  std::erase_if(names_, [&](const auto& kv) { return kv.second == collector.get(); });
  collectors_.erase(it);
  return true;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers lets collecting run without the registry lock, and keeps a collector
    // alive if it is unregistered meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors) c->Collect(out);
  // The Collector interface allows families without samples, so they are filtered here.
  std::erase_if(out, [](const MetricFamily& f) { return f.samples.empty(); });
  std::sort(out.begin(), out.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

Registry& DefaultRegistry() {
  // Created once, even with concurrent first calls, and not deleted, so it remains usable while
  // static objects are destroyed at exit.
  static Registry* registry = [] {
    auto* r = new Registry();
    (void)r->Register(NewProcessCollector());
    return r;
  }();
  return *registry;
}

// --- text format -------------------------------------------------------------

std::string FormatValue(double v) {
  // NaN and infinities leave here, because the code below expects digits and an exponent.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Also true for -0.0, which is therefore written without a sign.
  if (v == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. It
  // writes no terminating zero, hence the length taken from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is [-]d[.ddd]e(+|-)dd: split into digits and decimal exponent.
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // For 1714566645.25 the text is "1.71456664525e+09", which gives digits "171456664525" and
  // exponent 9.
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading '-' but not a '+'.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // Exponents -4 to 5 are written plainly: 0.0001 and 123456 stay as they are, while 1e6 becomes
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  // For 0.005 the digits are "5" and dp is -2, giving "0." + "00" + "5".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // A whole number: 10 has digits "1" and dp 2, so one zero is appended.
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    // The point falls inside the digits: 2.5 has "25" and dp 1.
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

// The value is written between double quotes on one line, so quotes and newlines must be escaped,
// and backslashes too to keep the result unambiguous.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Help text is not quoted and runs to the end of its line, so double quotes stay as they are.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is accepted after the first position, so "a9" passes and "9a" does not.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Names starting with two underscores are reserved by Prometheus; a single one is fine.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Unlike in metric names, ':' is not allowed.
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    // Families may come from elsewhere than Gather(), so empty ones are skipped here as well.
    if (f.samples.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += EscapeHelp(f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += ToString(f.kind);
    out += '\n';
    for (const auto& s : f.samples) {
      // Uses the sample's own name, which for histograms carries a suffix the header lines lack.
      out += s.name;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first;
          out += "=\"";
          out += EscapeLabelValue(s.labels[i].second);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace dpx::metrics::prometheus
