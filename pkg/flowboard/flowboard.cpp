/*
 * Keeps counts and last times for what the service takes in and sends out, and turns them into
 * Prometheus metrics. Sources sit in a fixed array with lock-free item counts and a mutex per slot
 * for failure details; destinations and the baseline share mu_. Get copies everything into a
 * Snapshot, and the collector works from such a copy, so no board lock is held while samples are
 * built. A board must outlive the collector registered for it.
 */
#include "pkg/flowboard/flowboard.h"

#include <memory>

#include "pkg/metrics/prometheus.h"

namespace dpx::flowboard {

namespace prom = metrics::prometheus;

namespace {

// An empty error gives "unknown". After the cut, trailing continuation bytes go first and then
// their lead byte: a three-byte character starting at index 254 has two bytes within the limit,
// both are dropped, and 254 bytes remain.
std::string Reason(const errors::Error& err) {
  std::string reason = err ? err.Message() : std::string("unknown");
  if (reason.size() > kMaxReasonBytes) {
    reason.resize(kMaxReasonBytes);
    // Do not leave half a UTF-8 sequence at the end.
    while (!reason.empty() && (static_cast<unsigned char>(reason.back()) & 0xC0) == 0x80) {
      reason.pop_back();
    }
    // An ASCII byte has its high bit clear and stays; a byte with it set is a lead byte whose
    // continuation bytes are gone.
    if (!reason.empty() && (static_cast<unsigned char>(reason.back()) & 0x80) != 0) {
      reason.pop_back();
    }
  }
  return reason;
}

// Gives the time as one integer that fits an atomic. Get reads zero as never, so zero must not be
// used for a real time.
std::int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view SourceName(Source source) {
  switch (source) {
    case Source::kFrames:
      return "frames";
    case Source::kJRU:
      return "jru";
    case Source::kSDiagCounters:
      return "sdiag_counters";
    case Source::kSDiagOpenEvents:
      return "sdiag_openevents";
    case Source::kUploads:
      return "uploads";
  }
  // Reached for a value outside the enumerators. Without a default case, compilers can warn when a
  // new enumerator is not handled above.
  return "unknown";
}

// Only a reference is kept, so the time source must outlive the board.
Board::Board(const timesource::TimeSource& time) : time_(time) {}

void Board::Item(Source source, Clock::time_point at) {
  // The enum value is the index, so it has to stay below kSourceCount.
  auto& slot = sources_[static_cast<std::size_t>(source)];
  // The two relaxed operations are independent: a concurrent Get may pair the new count with the
  // previous time. With several writers the last store stays, even if its time is the older one.
  slot.items.fetch_add(1, std::memory_order_relaxed);
  slot.last_item_ns.store(Nanos(at), std::memory_order_relaxed);
}

void Board::SourceFailed(Source source, const errors::Error& err, Clock::time_point at) {
  auto& slot = sources_[static_cast<std::size_t>(source)];
  std::string reason = Reason(err);
  std::lock_guard lock(slot.mu);
  // Counted under the lock although it is atomic: Get loads it under the same lock and so sees the
  // count, time and reason of one failure together.
  slot.failures.fetch_add(1, std::memory_order_relaxed);
  slot.last_failure = at;
  slot.last_failure_reason = std::move(reason);
}

// The map's std::less<> allows a lookup without building a string. With 32 names held, a 33rd
// gives null, while the names already held are still found.
DestinationState* Board::Destination(std::string_view destination) {
  auto it = destinations_.find(destination);
  if (it == destinations_.end()) {
    if (destinations_.size() >= kMaxDestinations) return nullptr;
    it = destinations_.emplace(std::string(destination), DestinationState{}).first;
    it->second.name = std::string(destination);
  }
  return &it->second;
}

void Board::Sent(std::string_view destination, const errors::Error& err, Clock::time_point at) {
  std::lock_guard lock(mu_);
  DestinationState* d = Destination(destination);
  if (d == nullptr) return;
  // A success leaves the last failure and its reason in place, and a failure leaves the last
  // success, so readers must compare the two times to know the current state.
  if (!err) {
    ++d->sent;
    d->last_success = at;
    return;
  }
  ++d->failed;
  d->last_failure = at;
  d->last_failure_reason = Reason(err);
}

void Board::Unreachable(std::string_view destination, const errors::Error& err,
                        Clock::time_point at) {
  std::lock_guard lock(mu_);
  // This also creates the entry, so a destination that was never sent to appears with both counts
  // at zero.
  DestinationState* d = Destination(destination);
  if (d == nullptr) return;
  d->last_failure = at;
  d->last_failure_reason = Reason(err);
}

void Board::BaselineDetected(std::string version, std::string sender, Clock::time_point at) {
  std::lock_guard lock(mu_);
  baseline_ = BaselineState{std::move(version), std::move(sender), at};
}

// Each slot's lock is released before the next is taken, and mu_ is locked after the loop, so two
// board locks are never held together. In return, the parts of a snapshot may stem from slightly
// different moments.
Snapshot Board::Get() const {
  Snapshot out;
  for (std::size_t i = 0; i < kSourceCount; ++i) {
    const SourceSlot& slot = sources_[i];
    SourceState& s = out.sources[i];
    // Relies on kSources[i] having the value i, because writers index the slots by enum value.
    s.source = kSources[i];
    s.items = slot.items.load(std::memory_order_relaxed);
    if (auto ns = slot.last_item_ns.load(std::memory_order_relaxed); ns != 0) {
      s.last_item = Clock::time_point(
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
    }
    std::lock_guard lock(slot.mu);
    s.failures = slot.failures.load(std::memory_order_relaxed);
    s.last_failure = slot.last_failure;
    s.last_failure_reason = slot.last_failure_reason;
  }
  std::lock_guard lock(mu_);
  out.destinations.reserve(destinations_.size());
  for (const auto& [name, d] : destinations_) out.destinations.push_back(d);
  out.baseline = baseline_;
  return out;
}

Board& Default() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers
  // afterwards.
  static Board board;
  return board;
}

namespace {

// Reads the board at every scrape.
class BoardCollector final : public prom::Collector {
 public:
  explicit BoardCollector(const Board& board) : board_(board) {}

  // These names must match the families that Collect can emit; a new metric has to be added in
  // both places.
  std::vector<std::string> Names() const override {
    return {"dpx_source_items_total",
            "dpx_source_failures_total",
            "dpx_source_last_item_timestamp_seconds",
            "dpx_source_last_failure_timestamp_seconds",
            "dpx_destination_sends_total",
            "dpx_destination_last_success_timestamp_seconds",
            "dpx_destination_last_failure_timestamp_seconds"};
  }

  void Collect(std::vector<prom::MetricFamily>& out) const override {
    const Snapshot s = board_.Get();
    prom::MetricFamily items{
        "dpx_source_items_total", "Items each source delivered.", prom::MetricKind::kCounter, {}};
    prom::MetricFamily failures{"dpx_source_failures_total",
                                "Times a source could not be read.",
                                prom::MetricKind::kCounter,
                                {}};
    prom::MetricFamily last_item{"dpx_source_last_item_timestamp_seconds",
                                 "When each source delivered its last item (Unix time).",
                                 prom::MetricKind::kGauge,
                                 {}};
    prom::MetricFamily last_failure{"dpx_source_last_failure_timestamp_seconds",
                                    "When each source last could not be read (Unix time).",
                                    prom::MetricKind::kGauge,
                                    {}};
    for (const auto& src : s.sources) {
      prom::LabelPairs labels{{"source", std::string(SourceName(src.source))}};
      items.samples.push_back({items.name, labels, static_cast<double>(src.items)});
      failures.samples.push_back({failures.name, labels, static_cast<double>(src.failures)});
      // A time that was never set gives no sample, since a zero would read as 1970.
      if (src.last_failure) {
        last_failure.samples.push_back({last_failure.name, labels, Seconds(*src.last_failure)});
      }
      if (src.last_item)
        last_item.samples.push_back({last_item.name, labels, Seconds(*src.last_item)});
    }
    prom::MetricFamily sends{"dpx_destination_sends_total",
                             "Sends to each destination by result.",
                             prom::MetricKind::kCounter,
                             {}};
    prom::MetricFamily last_ok{"dpx_destination_last_success_timestamp_seconds",
                               "When the last send to each destination succeeded (Unix time).",
                               prom::MetricKind::kGauge,
                               {}};
    prom::MetricFamily last_nok{
        "dpx_destination_last_failure_timestamp_seconds",
        "When the last send to each destination failed, or it could not be reached (Unix time).",
        prom::MetricKind::kGauge,
        {}};
    for (const auto& d : s.destinations) {
      // Both results are written even at zero, so the nok series exists before the first failure.
      sends.samples.push_back({sends.name,
                               {{"destination", d.name}, {"result", "nok"}},
                               static_cast<double>(d.failed)});
      sends.samples.push_back(
          {sends.name, {{"destination", d.name}, {"result", "ok"}}, static_cast<double>(d.sent)});
      prom::LabelPairs labels{{"destination", d.name}};
      if (d.last_success)
        last_ok.samples.push_back({last_ok.name, labels, Seconds(*d.last_success)});
      if (d.last_failure) {
        last_nok.samples.push_back({last_nok.name, labels, Seconds(*d.last_failure)});
      }
    }
    // The destination families are empty until a destination is noted, and the time families until
    // a time is; empty ones are left out. Families are moved from here, so this step has to come
    // last.
    for (auto* f : {&items, &failures, &last_item, &last_failure, &sends, &last_ok, &last_nok}) {
      if (!f->samples.empty()) out.push_back(std::move(*f));
    }
  }

 private:
  const Board& board_;
};

}  // namespace

errors::Error RegisterMetrics(const Board& board) {
  // The registry shares ownership of the collector but not of the board, which the collector only
  // refers to.
  return prom::DefaultRegistry().Register(std::make_shared<BoardCollector>(board));
}

}  // namespace dpx::flowboard
