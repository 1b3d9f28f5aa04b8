#include "pkg/async/serial_queue.h"

#include <algorithm>

namespace dpx::async::internal {

SerialQueueCore::SerialQueueCore(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

SerialQueueCore::~SerialQueueCore() = default;

void SerialQueueCore::Start(Dispatcher& dispatcher, const std::function<void()>& install,
                            const StopSignal& stop, TaskCounter* tasks,
                            std::function<void()> on_stopped) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    install();
    started_ = true;
    dispatcher_ = &dispatcher;
    tasks_ = tasks;
    on_stopped_ = std::move(on_stopped);
    if (tasks_ != nullptr) tasks_->Add();
  }
  // Runs at once when `stop` has already fired.
  on_stop_ = std::make_unique<OnStop>(stop, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Stop(false);
  });
  std::unique_lock lock(mu_);
  if (CountLocked() > 0) {
    Kick(lock);
  }
}

void SerialQueueCore::Stop(bool wait) {
  // Letting the processing function go may let the queue's owner go.
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  const bool first = !stopped_;
  bool finish = false;
  if (first) {
    stopped_ = true;
    DropAllLocked();
    room_.notify_all();
    // A job scheduled but not started will find the queue stopped and end
    // at once; only one in progress has to end by itself.
    finish = !running_;
  }
  lock.unlock();
  if (first) stop_.Cancel();
  if (finish) Finish();
  if (!wait) return;
  lock.lock();
  if (running_ && worker_ == std::this_thread::get_id()) return;
  finished_cv_.wait(lock, [&] { return finished_; });
}

bool SerialQueueCore::IsStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

QueueStatus SerialQueueCore::WaitForRoom(std::unique_lock<std::mutex>& lock,
                                         std::chrono::steady_clock::time_point deadline,
                                         const StopSignal& stop) {
  std::stop_token tok = stop.Token();
  auto room = [&] { return stopped_ || CountLocked() < capacity_; };
  ++waiting_senders_;
  bool ok = true;
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    ok = room_.wait(lock, tok, room);
  } else {
    ok = room_.wait_until(lock, tok, deadline, room);
  }
  --waiting_senders_;
  if (stopped_) return QueueStatus::kClosed;
  if (!ok) return tok.stop_requested() ? QueueStatus::kStopped : QueueStatus::kTimeout;
  return QueueStatus::kOk;
}

void SerialQueueCore::Kick(std::unique_lock<std::mutex>& lock) {
  const bool start = started_ && !job_ && !stopped_;
  if (start) job_ = true;
  lock.unlock();
  if (start) Schedule();
}

void SerialQueueCore::RoomMadeLocked() {
  // Only a waiting sender costs a wake-up.
  if (waiting_senders_ > 0) room_.notify_one();
}

void SerialQueueCore::Schedule() {
  dispatcher_->RunLocal([self = shared_from_this()] { self->RunJob(); }, nullptr);
}

void SerialQueueCore::RunJob() {
  std::unique_lock lock(mu_);
  if (stopped_) {
    // Stop found no job running and finished the queue already.
    job_ = false;
    return;
  }
  running_ = true;
  worker_ = std::this_thread::get_id();
  bool again = false;
  for (std::size_t n = 0; !stopped_ && CountLocked() > 0; ++n) {
    if (n == capacity_) {
      again = true;
      break;
    }
    TakeLocked();
    RoomMadeLocked();
    lock.unlock();
    ProcessTaken(stop_);
    lock.lock();
  }
  running_ = false;
  worker_ = {};
  const bool finish = stopped_;
  if (finish || !again) job_ = false;
  // Stop may wait for this job to end.
  if (finish) {
    lock.unlock();
    Finish();
    return;
  }
  lock.unlock();
  if (again) Schedule();
}

void SerialQueueCore::Finish() {
  ReleaseProcess();
  std::function<void()> on_stopped;
  TaskCounter* tasks = nullptr;
  {
    std::lock_guard lock(mu_);
    on_stopped.swap(on_stopped_);
    tasks = tasks_;
    tasks_ = nullptr;
  }
  if (on_stopped) on_stopped();
  on_stopped = nullptr;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
  // Last: whoever waits for the counter may tear everything down.
  if (tasks != nullptr) tasks->Done();
}

}  // namespace dpx::async::internal
