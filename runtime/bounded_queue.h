// A blocking queue of fixed capacity between threads. Closing it ends the
// consumer's loop once the queue is drained; failing it makes both sides
// raise that failure at once, so no thread stays blocked on a queue nobody
// serves any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "runtime/cancellation.h"
#include "runtime/errors.h"

namespace tarnik {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Waits while the queue is full. Raises the failure the queue was failed
  // with, InvalidOperationError when it was closed, CancelledError when the
  // token is cancelled while waiting.
  void Push(T item, const CancellationToken& token = {}) {
    std::unique_lock lock(mutex_);
    Wait(lock, not_full_, token, [&] { return failure_ || closed_ || items_.size() < capacity_; });
    if (failure_) std::rethrow_exception(failure_);
    if (closed_) throw InvalidOperationError("the queue is closed");
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }

  // The next item, waiting while the queue is empty; nothing once it is
  // closed and drained. Raises the failure or the cancellation.
  std::optional<T> Pop(const CancellationToken& token = {}) {
    std::unique_lock lock(mutex_);
    Wait(lock, not_empty_, token, [&] { return failure_ || closed_ || !items_.empty(); });
    if (failure_) std::rethrow_exception(failure_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // No more items. Raises InvalidOperationError when already closed.
  void Close() {
    std::lock_guard lock(mutex_);
    if (closed_) throw InvalidOperationError("the queue is closed already");
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // Close unless closed already; true when this call closed it.
  bool TryClose() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }
  // Closes the queue with a failure; the first failure wins. Queued items
  // are dropped.
  void Fail(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = failure;
    closed_ = true;
    items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const CancellationToken& token,
            Ready ready) {
    if (!token.CanBeCancelled()) {
      cv.wait(lock, ready);
      return;
    }
    // Tokens carry no callback, so a waiting thread looks at its token now
    // and then; in a running pipeline waits are short anyway.
    while (!ready()) {
      token.ThrowIfCancelled();
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

}  // namespace tarnik
