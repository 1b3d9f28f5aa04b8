/*
 * Turns the per-stream Stats of an outbox into Prometheus families, chain-monitoring metrics and a
 * JSON object. Prometheus pulls: the registry calls the collector, which reads the outbox there
 * and then. Chain monitoring is pushed by Publish, which borrows the collector's outbox pointer,
 * mutex and clock. Both paths depend on that one pointer, which the destructor clears, while
 * InfoJSON stands apart and reads the outbox it is given.
 */
#include "internal/outbox/metrics.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"

namespace dpx::outbox {
namespace {

namespace prom = metrics::prometheus;

// An empty stream has no oldest entry and gives 0. The system clock can be set back after an
// append, so a negative age is cut to 0: appended at 12:00:05 and read at 12:00:03 gives 0, not
// -2.
double AgeSeconds(const StreamStats& s, std::chrono::system_clock::time_point now) {
  if (!s.oldest) return 0;
  return std::max(0.0, std::chrono::duration<double>(now - *s.oldest).count());
}

}  // namespace

// Reads the outbox at each scrape. Detach() makes it forget the outbox, so
// that a scrape that took the collector just before it was unregistered does
// not read an outbox that is gone.
struct MetricsPublisher::Collector final : prom::Collector {
  Collector(const Outbox* b, const async::TimeSource& t) : box(b), time(t) {}

  std::vector<std::string> Names() const override {
    return {"outbox_messages", "outbox_bytes", "outbox_oldest_age_seconds", "outbox_sent_total",
            "outbox_dropped_total"};
  }

  // The lock is held for the whole read, so Detach cannot return while a scrape is still using the
  // outbox.
  void Collect(std::vector<prom::MetricFamily>& out) const override {
    std::lock_guard lock(mu);
    if (!box) return;
    prom::MetricFamily messages{"outbox_messages",
                                "Messages waiting in the outbox for their peer.",
                                prom::MetricKind::kGauge,
                                {}};
    prom::MetricFamily bytes{
        "outbox_bytes", "Payload bytes waiting in the outbox.", prom::MetricKind::kGauge, {}};
    prom::MetricFamily age{"outbox_oldest_age_seconds",
                           "How long the oldest message of the stream has waited (0: none).",
                           prom::MetricKind::kGauge,
                           {}};
    prom::MetricFamily sent{"outbox_sent_total",
                            "Messages the peer took, since the start.",
                            prom::MetricKind::kCounter,
                            {}};
    prom::MetricFamily dropped{
        "outbox_dropped_total",
        "Messages dropped since the start: to make room (full) or refused by the peer for good.",
        prom::MetricKind::kCounter,
        {}};
    // Read once, so that the ages of all streams refer to the same moment.
    const auto t = time.SystemTime();
    for (auto s : kStreams) {
      const auto st = box->Stats(s);
      const std::string name(StreamName(s));
      const prom::LabelPairs stream{{"stream", name}};
      messages.samples.push_back({"outbox_messages", stream, static_cast<double>(st.messages)});
      bytes.samples.push_back({"outbox_bytes", stream, static_cast<double>(st.bytes)});
      age.samples.push_back({"outbox_oldest_age_seconds", stream, AgeSeconds(st, t)});
      sent.samples.push_back({"outbox_sent_total", stream, static_cast<double>(st.sent)});
      dropped.samples.push_back({"outbox_dropped_total",
                                 {{"stream", name}, {"reason", "full"}},
                                 static_cast<double>(st.dropped_full)});
      dropped.samples.push_back({"outbox_dropped_total",
                                 {{"stream", name}, {"reason", "refused"}},
                                 static_cast<double>(st.dropped_refused)});
    }
    for (auto* f : {&messages, &bytes, &age, &sent, &dropped}) out.push_back(std::move(*f));
  }

  void Detach() {
    std::lock_guard lock(mu);
    box = nullptr;
  }

  // Guards the pointer and the outbox calls made through it; mutable because Collect is const.
  mutable std::mutex mu;
  const Outbox* box;
  const async::TimeSource& time;
};

// The chain-monitoring metrics of each stream, and the counts published last
// (rates are counted up by the difference).
struct MetricsPublisher::ChainMetrics {
  struct Stream {
    std::shared_ptr<chainmonitoring::GaugeMetric> messages, bytes, age;
    std::shared_ptr<chainmonitoring::RateMetric> sent, dropped_full, dropped_refused;
    // Totals as of the previous Publish. They start at 0, so the first Publish adds everything the
    // outbox has counted by then.
    std::uint64_t last_sent = 0, last_full = 0, last_refused = 0;
  };
  Stream streams[kStreamCount];
  // Keeps two Publish calls from adding the same difference twice.
  std::mutex mu;
};

MetricsPublisher::MetricsPublisher(const Outbox& box, prom::Registry& registry,
                                   const async::TimeSource& time)
    : registry_(registry),
      collector_(std::make_shared<Collector>(&box, time)),
      chain_(std::make_unique<ChainMetrics>()) {
  registered_ = registry_.Register(collector_);
  // A failed registration costs only the Prometheus side: the chain-monitoring metrics are still
  // set up below and Publish goes on using them.
  if (registered_) {
    logging::Error("Cannot register the outbox metrics", {{"error", registered_}});
  }
  for (auto s : kStreams) {
    const auto title = chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kToQuil,
                                                     "Outbox", StreamName(s));
    auto& m = chain_->streams[static_cast<std::size_t>(s)];
    m.messages = chainmonitoring::Gauge(title, "messages");
    m.bytes = chainmonitoring::Gauge(title, "bytes");
    m.age = chainmonitoring::Gauge(title, "oldest_age");
    m.sent = chainmonitoring::Rate(title, "sent");
    m.dropped_full = chainmonitoring::Rate(title, "dropped_full");
    m.dropped_refused = chainmonitoring::Rate(title, "dropped_refused");
    if (m.bytes) m.bytes->WithUnit(chainmonitoring::Unit::kByte);
    if (m.age) m.age->WithUnit(chainmonitoring::Unit::kSeconds);
  }
}

MetricsPublisher::~MetricsPublisher() {
  registry_.Unregister(collector_);
  // Waits for a Collect in progress, so the outbox may go as soon as the destructor returns.
  collector_->Detach();
}

void MetricsPublisher::Publish() {
  std::lock_guard lock(chain_->mu);
  const auto now = collector_->time.SystemTime();
  for (auto s : kStreams) {
    StreamStats st;
    {
      // Held for the Stats call only. The order is chain mutex, then collector mutex; Collect
      // takes just the second of these, so the two cannot block each other for good.
      std::lock_guard box_lock(collector_->mu);
      if (!collector_->box) return;
      st = collector_->box->Stats(s);
    }
    auto& m = chain_->streams[static_cast<std::size_t>(s)];
    if (m.messages) m.messages->SetValue(static_cast<double>(st.messages));
    if (m.bytes) m.bytes->SetValue(static_cast<double>(st.bytes));
    if (m.age) m.age->SetValue(AgeSeconds(st, now));
    auto count = [](const std::shared_ptr<chainmonitoring::RateMetric>& rate, std::uint64_t total,
                    std::uint64_t& last) {
      // Rates take increments, the outbox gives totals: with last 1 and total 3 this adds 2, and
      // an unchanged total adds nothing. The comparison also keeps the unsigned subtraction from
      // wrapping when a total is lower than before.
      if (rate && total > last) rate->IncrementBy(static_cast<std::int64_t>(total - last));
      last = total;
    };
    count(m.sent, st.sent, m.last_sent);
    count(m.dropped_full, st.dropped_full, m.last_full);
    count(m.dropped_refused, st.dropped_refused, m.last_refused);
  }
}

std::string InfoJSON(const Outbox& box, std::chrono::system_clock::time_point now) {
  // The ordered variant keeps the streams and their fields in insertion order; the plain json type
  // would sort the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto s : kStreams) {
    const auto st = box.Stats(s);
    nlohmann::ordered_json stream;
    stream["messages"] = st.messages;
    stream["bytes"] = st.bytes;
    stream["oldest_age_seconds"] = AgeSeconds(st, now);
    stream["in_memory"] = st.in_memory;
    out[std::string(StreamName(s))] = std::move(stream);
  }
  return out.dump();
}

}  // namespace dpx::outbox
