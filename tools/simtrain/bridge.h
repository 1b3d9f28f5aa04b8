// The simulated multicast bridge: publishes every frame and JRU telegram to
// the bridge address over AMQP 1.0, as the train's bridge does (application
// property "frameName", the bytes as one binary value).
//
// Publishing runs on a task of its own behind a bounded queue, so a slow
// broker never holds up the train's sending thread; what does not fit is
// counted as dropped. Whatever is queued when the task comes round leaves in
// one batch, several messages in flight at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/kdamqp/connection.h"

namespace dpx::simtrain {

// The bridge's message for one frame or telegram.
kdamqp::Message BridgeMessage(const std::string& address, const std::string& frame_name,
                              std::span<const std::uint8_t> bytes);

class BridgePublisher {
 public:
  static errors::Result<std::unique_ptr<BridgePublisher>> New(
      const kdamqp::ConnectionSettings& settings, std::string address);
  ~BridgePublisher();
  BridgePublisher(const BridgePublisher&) = delete;
  BridgePublisher& operator=(const BridgePublisher&) = delete;

  // Queues one message without waiting.
  void Publish(const std::string& frame_name, std::span<const std::uint8_t> bytes);
  void Stop();

  std::uint64_t Published() const { return published_.load(); }
  std::uint64_t Failed() const { return failed_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Waits until `n` messages in all were published or failed; false when
  // `until` came first.
  bool AwaitSettled(std::uint64_t n, std::chrono::steady_clock::time_point until);

 private:
  BridgePublisher() = default;
  void Run();

  // The most messages one batch takes from the queue.
  static constexpr std::size_t kBatch = 256;

  std::string address_;
  async::StopSignal stop_;
  async::TaskCounter tasks_;
  std::shared_ptr<kdamqp::AMQPConnection> conn_;
  async::Queue<kdamqp::Message> queue_{4096};
  std::thread thread_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex settled_mu_;
  std::condition_variable settled_cv_;
  std::uint64_t settled_ = 0;  // published + failed, guarded by settled_mu_
};

}  // namespace dpx::simtrain

namespace dpx::simtrain {

// Plays the shore for JRU data: receives what the service forwards to
// "pubsub/quil/toshore/<number>/jru-data.v1" and prints one line per
// telegram with the driver IDs of its STM messages, so that the wiping can
// be seen.
class ShoreWatcher {
 public:
  static errors::Result<std::unique_ptr<ShoreWatcher>> New(
      const kdamqp::ConnectionSettings& settings, const std::string& rsu_number);
  ~ShoreWatcher();
  ShoreWatcher(const ShoreWatcher&) = delete;
  ShoreWatcher& operator=(const ShoreWatcher&) = delete;
  void Stop();

 private:
  ShoreWatcher() = default;
  void Run();

  std::string address_;
  async::StopSignal stop_;
  async::TaskCounter tasks_;
  std::shared_ptr<kdamqp::AMQPConnection> conn_;
  std::thread thread_;
};

}  // namespace dpx::simtrain
