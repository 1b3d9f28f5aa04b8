// First-in-first-out queues between tasks.
//
// A queue has a capacity; with capacity 0 a send waits until a receiver has
// taken the element (a hand-over). A queue can be closed: sends then fail,
// receives drain what is left and then report Closed. Every blocking send or
// receive can be abandoned through a stop signal; an abandoned send takes its
// element back, so nothing is half-delivered. Waiting never polls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    if (capacity_ == 0) return HandOver(lock, tok, std::move(value));
    room_.wait(lock, tok, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueStatus::kClosed;
    if (tok.stop_requested()) return QueueStatus::kStopped;
    items_.push_back(Item{std::move(value), nullptr});
    ready_.notify_one();
    return QueueStatus::kOk;
  }

  // As Send, but gives up with kTimeout when there is still no room at
  // `deadline` (the element is then dropped). With capacity 0 it is Send.
  QueueStatus SendUntil(T value, std::chrono::steady_clock::time_point deadline,
                        const StopSignal& stop = Never()) {
    std::unique_lock lock(mu_);
    std::stop_token tok = stop.Token();
    if (capacity_ == 0) return HandOver(lock, tok, std::move(value));
    if (!room_.wait_until(lock, tok, deadline,
                          [&] { return closed_ || items_.size() < capacity_; })) {
      return tok.stop_requested() ? QueueStatus::kStopped : QueueStatus::kTimeout;
    }
    if (closed_) return QueueStatus::kClosed;
    items_.push_back(Item{std::move(value), nullptr});
    ready_.notify_one();
    return QueueStatus::kOk;
  }

  // Queues without waiting; kFull when there is no room (with capacity 0:
  // when no receiver is waiting for an element).
  QueueStatus TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return QueueStatus::kClosed;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return QueueStatus::kFull;
    } else if (items_.size() >= capacity_) {
      return QueueStatus::kFull;
    }
    items_.push_back(Item{std::move(value), nullptr});
    ready_.notify_one();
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
    if (!items_.empty()) return {Take(), QueueStatus::kOk};
    std::stop_token tok = stop.Token();
    ++waiting_receivers_;
    auto has_item = [&] { return closed_ || !items_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      ready_.wait(lock, tok, has_item);
    } else {
      ready_.wait_until(lock, tok, deadline, has_item);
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
  // Senders still waiting for a receiver (capacity 0) take their element back.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
    // Senders still waiting for a receiver take their element back.
    std::erase_if(items_, [](const Item& it) {
      if (it.sender == nullptr) return false;
      it.sender->Settle(Waiter::kClosed);
      return true;
    });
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
  // A sender blocked in a hand-over, waiting for its own element to be taken.
  struct Waiter {
    enum : int { kPending, kTaken, kClosed, kAbandoned };
    std::atomic<int> state{kPending};
    void Settle(int s) {
      state.store(s, std::memory_order_release);
      state.notify_one();
    }
  };
  struct Item {
    T value;
    std::shared_ptr<Waiter> sender;  // null for buffered elements
  };

  // Capacity 0: like an unbuffered channel, every blocked sender's element
  // waits in line, so a receiver takes the next one without waiting for a
  // sender to wake up. Each sender waits on its own flag (a futex after a
  // brief spin), so a receiver wakes exactly the sender whose element it
  // took and the sender never has to take the queue's lock again.
  QueueStatus HandOver(std::unique_lock<std::mutex>& lock, std::stop_token& tok, T value) {
    if (closed_) return QueueStatus::kClosed;
    if (tok.stop_requested()) return QueueStatus::kStopped;
    auto me = std::make_shared<Waiter>();
    items_.push_back(Item{std::move(value), me});
    ready_.notify_one();
    lock.unlock();
    int state = Waiter::kPending;
    {
      // Abandoning takes the element back, unless a receiver was first.
      std::stop_callback abandon(tok, [this, &me] {
        std::lock_guard guard(mu_);
        if (std::erase_if(items_, [&](const Item& it) { return it.sender == me; }) > 0) {
          me->Settle(Waiter::kAbandoned);
        }
      });
      while ((state = me->state.load(std::memory_order_acquire)) == Waiter::kPending) {
        me->state.wait(Waiter::kPending, std::memory_order_acquire);
      }
    }
    lock.lock();
    if (state == Waiter::kTaken) return QueueStatus::kOk;
    return state == Waiter::kClosed ? QueueStatus::kClosed : QueueStatus::kStopped;
  }

  std::optional<T> Take() {
    Item& front = items_.front();
    std::optional<T> v(std::move(front.value));
    std::shared_ptr<Waiter> sender = std::move(front.sender);
    items_.pop_front();
    if (sender != nullptr) sender->Settle(Waiter::kTaken);
    if (capacity_ > 0) room_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;  // receivers wait for an element
  std::condition_variable_any room_;   // buffered senders wait for room
  std::deque<Item> items_;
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
