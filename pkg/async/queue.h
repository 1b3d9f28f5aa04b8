// First-in-first-out queues between tasks.
//
// A queue has a capacity; with capacity 0 a send waits until a receiver has
// taken the element (a hand-over). A queue can be closed: sends then fail,
// receives drain what is left and then report Closed. Every blocking send or
// receive can be abandoned through a stop signal; an abandoned send takes its
// element back, so nothing is half-delivered. Waiting never polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/async/stop_signal.h"

namespace dpx::async {

enum class QueueStatus { kOk, kClosed, kStopped, kTimeout, kEmpty, kFull };

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Blocks until the element is queued (capacity > 0) or taken (capacity 0),
  // the queue is closed, or the stop signal fires.
  QueueStatus Send(T value, const StopSignal& stop = Never()) {
    std::unique_lock lock(mu_);
    std::stop_token tok = stop.Token();
    std::size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, tok, [&] { return closed_ || items_.size() < room; });
    if (closed_) return QueueStatus::kClosed;
    if (tok.stop_requested()) return QueueStatus::kStopped;
    std::uint64_t ticket = next_ticket_++;
    items_.emplace_back(ticket, std::move(value));
    cv_.notify_all();
    if (capacity_ > 0) return QueueStatus::kOk;
    cv_.wait(lock, tok, [&] { return taken_ > ticket || closed_; });
    if (taken_ > ticket) return QueueStatus::kOk;
    // Not taken: take the element back.
    std::erase_if(items_, [&](const auto& it) { return it.first == ticket; });
    cv_.notify_all();
    return closed_ ? QueueStatus::kClosed : QueueStatus::kStopped;
  }

  // Queues without waiting; kFull when there is no room (with capacity 0:
  // when no receiver is waiting).
  QueueStatus TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return QueueStatus::kClosed;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return QueueStatus::kFull;
    } else if (items_.size() >= capacity_) {
      return QueueStatus::kFull;
    }
    items_.emplace_back(next_ticket_++, std::move(value));
    cv_.notify_all();
    return QueueStatus::kOk;
  }

  // Blocks until an element arrives, the queue is closed and drained, or the
  // stop signal fires.
  std::pair<std::optional<T>, QueueStatus> Receive(const StopSignal& stop = Never()) {
    return ReceiveUntil(std::chrono::steady_clock::time_point::max(), stop);
  }

  std::pair<std::optional<T>, QueueStatus> ReceiveUntil(
      std::chrono::steady_clock::time_point deadline, const StopSignal& stop = Never()) {
    std::unique_lock lock(mu_);
    std::stop_token tok = stop.Token();
    ++waiting_receivers_;
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, tok, ready);
    } else {
      cv_.wait_until(lock, tok, deadline, ready);
    }
    --waiting_receivers_;
    if (!items_.empty()) return {Take(), QueueStatus::kOk};
    if (closed_) return {std::nullopt, QueueStatus::kClosed};
    if (tok.stop_requested()) return {std::nullopt, QueueStatus::kStopped};
    return {std::nullopt, QueueStatus::kTimeout};
  }

  std::pair<std::optional<T>, QueueStatus> ReceiveFor(std::chrono::nanoseconds d,
                                                      const StopSignal& stop = Never()) {
    return ReceiveUntil(std::chrono::steady_clock::now() + d, stop);
  }

  std::pair<std::optional<T>, QueueStatus> TryReceive() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return {Take(), QueueStatus::kOk};
    return {std::nullopt, closed_ ? QueueStatus::kClosed : QueueStatus::kEmpty};
  }

  // Further sends fail; receivers drain what is queued, then see kClosed.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return capacity_ == 0 ? 0 : items_.size();
  }

 private:
  std::optional<T> Take() {
    std::optional<T> v(std::move(items_.front().second));
    taken_ = items_.front().first + 1;
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t taken_ = 0;  // every ticket below this has been received
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

template <typename T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <typename T>
QueuePtr<T> NewQueue(std::size_t capacity) {
  return std::make_shared<Queue<T>>(capacity);
}

}  // namespace dpx::async
