// Cooperative cancellation: a source owns the flag, tokens observe it. Loops
// check the token once per read, never per line.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/errors.h"

namespace tarnik {

class CancellationToken {
 public:
  CancellationToken() = default;  // never cancelled
  bool IsCancellationRequested() const {
    return flag_ && flag_->load(std::memory_order_acquire);
  }
  void ThrowIfCancelled() const {
    if (IsCancellationRequested()) throw CancelledError();
  }
  bool CanBeCancelled() const { return static_cast<bool>(flag_); }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancellationSource {
 public:
  CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void Cancel() { flag_->store(true, std::memory_order_release); }
  bool IsCancellationRequested() const { return flag_->load(std::memory_order_acquire); }
  CancellationToken Token() const { return CancellationToken(flag_); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tarnik
