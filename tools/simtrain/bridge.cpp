/*
 * Two broker clients for the simulated train, each with its own connection, stop signal and
 * thread. BridgePublisher queues frames in Publish; its thread sends them in batches and counts
 * the outcomes, for which AwaitSettled can wait. ShoreWatcher goes the other way: it receives
 * telegrams, accepts them and prints the ids STMDriverIDs finds in them. Both start their thread
 * last in New and end it in Stop, which the destructor also calls.
 */
#include "tools/simtrain/bridge.h"

#include <proton/binary.hpp>
#include <proton/message.hpp>

#include <algorithm>
#include <cstdio>

#include "tools/simtrain/jru.h"

namespace dpx::simtrain {

kdamqp::Message BridgeMessage(const std::string& address, const std::string& frame_name,
                              std::span<const std::uint8_t> bytes) {
  proton::message m;
  m.to(address);
  m.properties().put("frameName", frame_name);
  m.body(proton::binary(bytes.begin(), bytes.end()));
  return kdamqp::Message(std::move(m));
}

errors::Result<std::unique_ptr<BridgePublisher>> BridgePublisher::New(
    const kdamqp::ConnectionSettings& settings, std::string address) {
  std::unique_ptr<BridgePublisher> p(new BridgePublisher());
  p->address_ = std::move(address);
  auto conn = kdamqp::NewAMQPConnection(p->stop_, p->tasks_, settings);
  if (!conn.ok()) return conn.error();
  p->conn_ = *conn;
  // Run reads address_ and conn_ without a lock, so both must be set before the thread starts. The
  // raw pointer stays valid when p is returned, as ownership moves but the object does not.
  p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  return p;
}

BridgePublisher::~BridgePublisher() { Stop(); }

void BridgePublisher::Publish(const std::string& frame_name, std::span<const std::uint8_t> bytes) {
  // A message the queue does not take is counted as dropped and never settles, so leave it out of
  // the number given to AwaitSettled.
  if (queue_.TrySend(BridgeMessage(address_, frame_name, bytes)) != async::QueueStatus::kOk) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void BridgePublisher::Run() {
  std::vector<kdamqp::Message> batch;
  batch.reserve(kBatch);
  while (true) {
    auto [m, status] = queue_.Receive(stop_);
    if (!m) break;
    // What was queued meanwhile goes along: the messages travel several at
    // a time and are settled together, as the train's bridge forwards them
    // without waiting for each settlement, instead of one round trip each.
    batch.clear();
    batch.push_back(std::move(*m));
    while (batch.size() < kBatch) {
      auto [next, more] = queue_.TryReceive();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    const auto results = conn_->SendBatch(stop_, "simtrain-bridge", address_, batch, {});
    // With 10 results of which 8 are accepted, published_ grows by 8, failed_ by 2 and settled_ by
    // 10; once stopped, failed_ stays as it is and settled_ grows by 8.
    const auto accepted = static_cast<std::uint64_t>(std::count_if(
        results.begin(), results.end(),
        [](const kdamqp::SendResult& r) { return r.outcome == kdamqp::SendOutcome::kAccepted; }));
    published_.fetch_add(accepted, std::memory_order_relaxed);
    // A send cut short by Stop is not a failure of the broker.
    const std::uint64_t failed = stop_.IsStopped() ? 0 : results.size() - accepted;
    failed_.fetch_add(failed, std::memory_order_relaxed);
    {
      std::lock_guard lock(settled_mu_);
      settled_ += accepted + failed;
    }
    settled_cv_.notify_all();
  }
}

// Compares n with the running total, not with what settles after the call. Failed sends count too,
// so true does not mean that the broker accepted them; false means the deadline passed first.
bool BridgePublisher::AwaitSettled(std::uint64_t n, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(settled_mu_);
  return settled_cv_.wait_until(lock, until, [&] { return settled_ >= n; });
}

// Cancel comes first so that Run leaves its loop and can be joined; the connection is closed only
// when the thread no longer uses it.
void BridgePublisher::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (conn_) conn_->Close();
  tasks_.Wait();
}

}  // namespace dpx::simtrain

namespace dpx::simtrain {

errors::Result<std::unique_ptr<ShoreWatcher>> ShoreWatcher::New(
    const kdamqp::ConnectionSettings& settings, const std::string& rsu_number) {
  std::unique_ptr<ShoreWatcher> w(new ShoreWatcher());
  w->address_ = "pubsub/quil/toshore/" + rsu_number + "/jru-data.v1";
  auto conn = kdamqp::NewAMQPConnection(w->stop_, w->tasks_, settings);
  if (!conn.ok()) return conn.error();
  w->conn_ = *conn;
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

ShoreWatcher::~ShoreWatcher() { Stop(); }

void ShoreWatcher::Run() {
  while (!stop_.IsStopped()) {
    auto r = conn_->Receive(stop_, "simtrain-shore", address_);
    if (!r.ok()) {
      stop_.WaitFor(std::chrono::seconds(1));
      continue;
    }
    (void)conn_->AcceptMessage(stop_, "simtrain-shore", r->message);
    const proton::message& m = r->message.amqp();
    // Acceptance comes before this check, so a message with another kind of body is consumed
    // without being printed.
    if (m.body().type() != proton::BINARY) continue;
    auto bytes = proton::get<proton::binary>(m.body());
    std::string ids;
    for (auto id : STMDriverIDs(
             std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
      char text[16];
      std::snprintf(text, sizeof text, " 0x%08x", id);
      ids += text;
    }
    const auto seq = m.properties().get("sequence");
    const auto version = m.properties().get("version");
    // A sequence that is not a long prints as -1, a version that is not a string as a question
    // mark.
    std::fprintf(
        stderr, "simtrain: shore got JRU telegram %lld (baseline %s, %zu bytes), STM driver id%s\n",
        seq.type() == proton::LONG ? static_cast<long long>(proton::get<std::int64_t>(seq)) : -1LL,
        version.type() == proton::STRING ? proton::get<std::string>(version).c_str() : "?",
        bytes.size(), ids.empty() ? ": none" : ids.c_str());
  }
}

void ShoreWatcher::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (conn_) conn_->Close();
  tasks_.Wait();
}

}  // namespace dpx::simtrain
