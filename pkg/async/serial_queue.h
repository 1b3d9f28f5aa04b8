// SerialQueue: a bounded queue whose items are processed in order, one at a
// time, by jobs on the dispatcher's local worker (Dispatcher::RunLocal),
// instead of by a thread of their own that waits for them. The processing
// must not wait for a peer.
//
//   async::SerialQueue<Doc> docs(10);
//   docs.Start(dispatcher, [&](Doc& doc, const async::StopSignal& stop) { Handle(doc, stop); },
//              stop, &tasks);
//   docs.TrySend(doc);            // any thread; kFull while 10 wait
//   ...
//   stop.Cancel(); tasks.Wait();  // or docs.Stop()
//
// A send starts a job (Dispatcher::RunLocal) only when none is scheduled
// or running; the job then takes the items one after another until none is
// left, so that a burst costs one hand-over to a worker, not one per item.
// After `capacity` items in a row a job gives its worker back and queues its
// successor behind the other local work that waits meanwhile, so that a
// steady stream cannot keep the worker for good.
//
// The capacity bounds the items that wait (the one in progress no longer
// counts), as with Queue. Stopping drops what waits, lets the item in
// progress finish (its processing function sees its stop signal fire and may
// end early), and processes nothing afterwards; later sends fail with
// kClosed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/async/dispatcher.h"
#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"

namespace dpx::async {

namespace internal {

// The jobs and the stop of a SerialQueue, apart from its items. Jobs hold it
// by shared_ptr, so a job the dispatcher starts late finds it still there.
class SerialQueueCore : public std::enable_shared_from_this<SerialQueueCore> {
 public:
  explicit SerialQueueCore(std::size_t capacity);
  virtual ~SerialQueueCore();
  SerialQueueCore(const SerialQueueCore&) = delete;
  SerialQueueCore& operator=(const SerialQueueCore&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // `install` runs under the lock, before any job can, unless the queue had
  // already been started or stopped.
  void Start(Dispatcher& dispatcher, const std::function<void()>& install, const StopSignal& stop,
             TaskCounter* tasks, std::function<void()> on_stopped);
  // Stops; with `wait`, returns once the job in progress (if any) has ended,
  // unless called from that job.
  void Stop(bool wait);
  bool IsStopped() const;

 protected:
  // With mu_ held.
  virtual std::size_t CountLocked() const = 0;
  // Moves the oldest item aside for ProcessTaken.
  virtual void TakeLocked() = 0;
  virtual void DropAllLocked() = 0;
  // Without the lock, on the job's worker: processes the item taken aside
  // and lets it go.
  virtual void ProcessTaken(const StopSignal& stop) = 0;
  // Without the lock, once no job runs any more: lets the processing
  // function go.
  virtual void ReleaseProcess() = 0;

  // Waits (mu_ held by `lock`) for room, the deadline, `stop` or the queue's
  // own stop.
  QueueStatus WaitForRoom(std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline, const StopSignal& stop);
  // After an item was queued, with mu_ held by `lock`, which it releases:
  // starts a job unless one is scheduled or running.
  void Kick(std::unique_lock<std::mutex>& lock);
  // After an item left the queue other than through a job (mu_ held).
  void RoomMadeLocked();

  mutable std::mutex mu_;
  bool stopped_ = false;

 private:
  void Schedule();
  void RunJob();
  // Once: the queue stopped and no job runs.
  void Finish();

  const std::size_t capacity_;
  std::condition_variable_any room_;
  std::size_t waiting_senders_ = 0;
  std::condition_variable finished_cv_;
  Dispatcher* dispatcher_ = nullptr;
  bool started_ = false;
  bool job_ = false;      // a job is scheduled or running
  bool running_ = false;  // a job is running
  std::thread::id worker_;
  bool finished_ = false;
  StopSignal stop_;  // what the processing function watches
  TaskCounter* tasks_ = nullptr;
  std::function<void()> on_stopped_;
  std::unique_ptr<OnStop> on_stop_;
};

}  // namespace internal

template <typename T>
class SerialQueue {
 public:
  // Processes one item; `stop` fires when the queue stops, so that a long
  // item may end early.
  using Process = std::function<void(T& item, const StopSignal& stop)>;

  // `capacity`: how many items may wait (at least 1).
  explicit SerialQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  // Stops without waiting: Stop first to wait for a job in progress.
  ~SerialQueue() { state_->Stop(false); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  std::size_t capacity() const { return state_->Capacity(); }

  // Starts processing on `dispatcher`'s workers, the items sent so far
  // first; once. When `stop` fires the queue stops as with Stop, without
  // waiting. `tasks`, when given, counts the queue from now until it has
  // stopped and its last job has ended; `on_stopped` runs then, on the
  // thread that stopped it or on the last job's worker.
  void Start(Dispatcher& dispatcher, Process process, const StopSignal& stop = Never(),
             TaskCounter* tasks = nullptr, std::function<void()> on_stopped = {}) {
    State& s = *state_;
    s.Start(
        dispatcher, [&] { s.process = std::move(process); }, stop, tasks, std::move(on_stopped));
  }

  // Queues without waiting; kFull when `capacity` items wait, kClosed once
  // stopped.
  QueueStatus TrySend(T value) {
    State& s = *state_;
    std::unique_lock lock(s.mu());
    if (s.stopped()) return QueueStatus::kClosed;
    if (s.items.size() >= s.Capacity()) return QueueStatus::kFull;
    s.items.push_back(std::move(value));
    s.Queued(lock);
    return QueueStatus::kOk;
  }

  // Waits for room until `deadline` (kTimeout) or `stop` (kStopped); the
  // element is then dropped. kClosed once the queue has stopped.
  QueueStatus SendUntil(T value, std::chrono::steady_clock::time_point deadline,
                        const StopSignal& stop = Never()) {
    State& s = *state_;
    std::unique_lock lock(s.mu());
    if (QueueStatus st = s.Room(lock, deadline, stop); st != QueueStatus::kOk) return st;
    s.items.push_back(std::move(value));
    s.Queued(lock);
    return QueueStatus::kOk;
  }

  QueueStatus Send(T value, const StopSignal& stop = Never()) {
    return SendUntil(std::move(value), std::chrono::steady_clock::time_point::max(), stop);
  }

  // Takes the oldest waiting item without processing it (for a queue that
  // has not been started, such as in tests of what fills it).
  std::pair<std::optional<T>, QueueStatus> TryReceive() {
    State& s = *state_;
    std::lock_guard lock(s.mu());
    if (s.items.empty()) {
      return {std::nullopt, s.stopped() ? QueueStatus::kClosed : QueueStatus::kEmpty};
    }
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    s.Taken();
    return {std::move(v), QueueStatus::kOk};
  }

  // The items that wait (not the one in progress).
  std::size_t Size() const {
    std::lock_guard lock(state_->mu());
    return state_->items.size();
  }

  bool IsStopped() const { return state_->IsStopped(); }

  // Drops what waits, makes sends fail from now on, and returns once the job
  // in progress, if any, has ended (at once when called from that job).
  // Nothing is processed afterwards. Idempotent.
  void Stop() { state_->Stop(true); }

 private:
  struct State final : internal::SerialQueueCore {
    using SerialQueueCore::SerialQueueCore;

    std::mutex& mu() const { return mu_; }
    bool stopped() const { return stopped_; }
    void Queued(std::unique_lock<std::mutex>& lock) { Kick(lock); }
    void Taken() { RoomMadeLocked(); }
    QueueStatus Room(std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point deadline, const StopSignal& stop) {
      return WaitForRoom(lock, deadline, stop);
    }

    std::size_t CountLocked() const override { return items.size(); }
    void TakeLocked() override {
      taken.emplace(std::move(items.front()));
      items.pop_front();
    }
    void DropAllLocked() override { items.clear(); }
    void ProcessTaken(const StopSignal& stop) override {
      process(*taken, stop);
      taken.reset();
    }
    void ReleaseProcess() override {
      Process gone;
      {
        std::lock_guard lock(mu_);
        gone.swap(process);
      }
    }

    std::deque<T> items;
    std::optional<T> taken;  // the item in progress; the running job's alone
    Process process;
  };

  std::shared_ptr<State> state_;
};

}  // namespace dpx::async
