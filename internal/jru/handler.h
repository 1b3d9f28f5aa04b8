// JRU forwarding: telegrams arrive by UDP from the configured sources or, with
// the multicast bridge, as AMQP messages selected by source name; the sender
// wipes the driver-identifying bits of every message and puts the telegram,
// otherwise unchanged, as one shore message into the outbox (stream
// "shore_jru"), whose drainer (StartDrainer) sends it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/baseline/version.h"
#include "internal/config/service_config.h"
#include "internal/jru/telegram.h"
#include "internal/jru/wipers.h"
#include "internal/outbox/outbox.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/queue.h"
#include "pkg/async/serial_queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/chainmonitoring/metrics.h"
#include "pkg/errors/result.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/kdudp/receiver.h"
#include "pkg/logging/throttle.h"

namespace dpx::jru {

// Every reader hands its telegrams over here; the sender's jobs take them one
// at a time, in order, and own what they take. Bridge listeners wait for
// room; the UDP sockets, read by the service's shared receive loop, must
// never wait and drop a telegram that finds the queue full.
using TelegramQueue = async::SerialQueue<Telegram>;
using TelegramQueuePtr = std::shared_ptr<TelegramQueue>;
inline constexpr std::size_t kTelegramQueueCapacity = 64;

// What the entry gives the handler.
struct HandlerConfig {
  std::string RSUNumber;
  std::string MulticastBridgeAddress;  // the bridge address with the number filled in
  bool MulticastBridgeEnabled = false;
  bool AMQPClientEnabled = false;
  config::JruConfig JRUConfig;
  baseline::Version Version;
  // The service's receive loop, which reads the UDP sources' sockets.
  std::shared_ptr<kdudp::Receiver> Receiver;
};

inline constexpr const char* kSenderLinkName = "dpx-ztr-jru-data";
inline constexpr std::chrono::milliseconds kMessageTTL{72LL * 60 * 60 * 1000};

// "pubsub/quil/toshore/<number>/jru-data.v1"
std::string JRUAddress(const std::string& rsu_number);

// The shore message of one wiped telegram: "sequence" (long) and "version"
// (string) are its only application properties; the body is the binary.
errors::Result<kdamqp::Message> NewJRUMessage(const std::string& address, std::int64_t sequence,
                                              const baseline::Version& version,
                                              const Telegram& telegram,
                                              std::chrono::system_clock::time_point now);

// The sender: takes telegrams from the queue, in jobs on the control loop's
// workers, wipes them and puts each as one message into the outbox. A
// telegram that cannot be wiped completely is never sent.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string address, std::shared_ptr<outbox::Outbox> box, TelegramQueuePtr queue,
          std::shared_ptr<const DataWiper> sensitive_data_wiper, std::int64_t sequence_number,
          baseline::Version version);

  // Adds one to the counter and starts taking the queue's telegrams on
  // `dispatcher`'s workers; returns at once. The counter drops once the stop
  // signal has stopped it and the telegram in progress is done; telegrams
  // still waiting then are dropped.
  void Start(async::Dispatcher& dispatcher, const async::StopSignal& stop,
             async::TaskCounter& counter);

  const std::string& Address() const { return address_; }

 private:
  // Counts one telegram and forwards it.
  void Handle(Telegram& telegram);
  // Wipes, builds and stores one telegram; true when it entered the outbox.
  bool Forward(Telegram& telegram);

  std::string address_;
  std::shared_ptr<outbox::Outbox> box_;
  TelegramQueuePtr queue_;
  std::shared_ptr<const DataWiper> sensitive_data_wiper_;
  std::int64_t sequence_number_;  // the sender's jobs' alone, one at a time
  baseline::Version version_;
  // Every telegram can fail alike: one line a minute per kind of failure.
  logging::LogThrottle wipe_failures_;
  logging::LogThrottle build_failures_;
  logging::LogThrottle store_failures_;
};

std::shared_ptr<Service> New(const std::string& rsu_number, std::shared_ptr<outbox::Outbox> box,
                             TelegramQueuePtr queue,
                             std::shared_ptr<const DataWiper> sensitive_data_wiper,
                             std::int64_t sequence_number, baseline::Version version);

// The selector of a bridge source's telegrams: frameName = '<name>', with
// every single quote of the name doubled so that a name is only ever a name.
std::string FrameNameSelector(const std::string& frame_name);

// How many telegrams the broker may send ahead of a bridge listener: enough
// that a burst does not wait for credit a few telegrams at a time, and the
// telegrams held in memory stay bounded.
inline constexpr std::uint32_t kBridgeListenerCredit = 64;

// Receives one source's telegrams from the bridge over the connection.
class MulticastBridgeListener : public std::enable_shared_from_this<MulticastBridgeListener> {
 public:
  MulticastBridgeListener(bool amqp_enabled, kdamqp::ConnectionPtr connection,
                          TelegramQueuePtr queue, std::string address, std::string frame_name);

  // Adds one to the counter and starts the receive task, unless AMQP is
  // disabled; returns at once.
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);

  const std::string& Name() const { return name_; }

 private:
  void Run(const async::StopSignal& stop);
  // Counts the telegram and hands it to the queue without waiting, on the
  // connection's thread where it arrived; a telegram that finds the queue
  // full is kept, and Run waits for room for it.
  kdamqp::Disposition Take(const proton::message& message);
  // Waits until the queue takes a kept message's telegram.
  void HandOver(const kdamqp::Message& message, const async::StopSignal& stop);

  bool amqp_enabled_;
  kdamqp::ConnectionPtr connection_;
  TelegramQueuePtr queue_;
  std::string name_;  // "dpx-ztr-jru-listener-<source>"
  std::string address_;
  std::string frame_name_;
  // Take uses these on the connection's thread while Run waits for it.
  logging::LogThrottle accept_failures_;
  logging::LogThrottle not_bytes_;
  std::shared_ptr<chainmonitoring::RateMetric> received_;  // set by Run before Take
};

std::shared_ptr<MulticastBridgeListener> NewMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, TelegramQueuePtr queue,
    std::string address, std::string frame_name);

// A UDP source's socket handlers: each datagram becomes one telegram for
// the sender, queued without waiting; one that finds the queue full is
// dropped ("jru telegram dropped - sender busy", throttled).
kdudp::Handlers UDPTelegramHandlers(TelegramQueuePtr queue, std::string address);

// The UDP and bridge readers, each deciding for itself whether it applies.
// Opens the UDP sources' sockets in the receive loop; their ids, for
// removing them when the readers stop.
std::vector<std::uint64_t> SetupUDP(const HandlerConfig& cfg, const TelegramQueuePtr& queue);
void SetupBridge(const HandlerConfig& cfg, const kdamqp::ConnectionPtr& connection,
                 const TelegramQueuePtr& queue, const async::StopSignal& reader_stop,
                 async::TaskCounter& reader_tasks);
// The sender, when AMQP is enabled, on `dispatcher`'s workers.
void SetupSender(async::Dispatcher& dispatcher, const HandlerConfig& cfg,
                 const std::shared_ptr<outbox::Outbox>& box, const TelegramQueuePtr& queue,
                 const async::StopSignal& writer_stop, async::TaskCounter& writer_tasks);

// The running JRU forwarding of one service run: the readers (the UDP
// sources' sockets in the receive loop, or the bridge listeners) and the
// sender, with the stop signals and task counters they run under.
class Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Stops, if Stop has not been called.
  ~Handler();

  // Stops the readers, and only after them the sender, so that a reader
  // waiting to hand a telegram over is released by the sender, which still
  // runs. Returns once all of them have ended; later calls do nothing.
  void Stop();

 private:
  friend std::unique_ptr<Handler> StartHandler(async::Dispatcher& dispatcher,
                                               kdamqp::ConnectionPtr connection,
                                               std::shared_ptr<outbox::Outbox> box,
                                               HandlerConfig cfg);
  Handler() = default;

  std::shared_ptr<kdudp::Receiver> receiver_;
  std::vector<std::uint64_t> sockets_;
  async::StopSignal reader_stop_;
  async::TaskCounter reader_tasks_;
  async::StopSignal writer_stop_;
  async::TaskCounter writer_tasks_;
  bool stopped_ = false;
};

// Starts the whole JRU forwarding and returns it running, its sender on
// `dispatcher`'s workers (which must outlive the handler's Stop); it runs
// until its Stop. Without a connection or an outbox AMQP counts as disabled:
// nothing is received or sent.
std::unique_ptr<Handler> StartHandler(async::Dispatcher& dispatcher,
                                      kdamqp::ConnectionPtr connection,
                                      std::shared_ptr<outbox::Outbox> box, HandlerConfig cfg);

// The drainer of "shore_jru": sends the stored telegrams on the link
// "dpx-ztr-jru-data" (counted as "jru_data_sent_ok" / "jru_data_sent_nok"),
// from the start of the service on, before the baseline is known. Adds one
// to `tasks` and ends on `stop`; lives on `loop`. Nothing without a
// connection.
void StartDrainer(async::Dispatcher& loop, const async::StopSignal& stop, async::TaskCounter& tasks,
                  const std::shared_ptr<outbox::Outbox>& box, kdamqp::ConnectionPtr connection,
                  const std::string& rsu_number);

}  // namespace dpx::jru
