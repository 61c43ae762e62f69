// Cooperative cancellation: a source owns the flag, tokens observe it. Loops
// check the token once per read, never per line.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/errors.h"

namespace tarnik {

namespace detail {
// One source's flag and, for a linked source, the state of the source it
// follows: a token sees a cancellation of its source or of any ancestor.
struct CancellationState {
  std::atomic<bool> flag{false};
  std::shared_ptr<const CancellationState> parent;
  bool Requested() const {
    for (const CancellationState* s = this; s; s = s->parent.get())
      if (s->flag.load(std::memory_order_acquire)) return true;
    return false;
  }
};
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken() = default;  // never cancelled
  bool IsCancellationRequested() const { return state_ && state_->Requested(); }
  void ThrowIfCancelled() const {
    if (IsCancellationRequested()) throw CancelledError();
  }
  bool CanBeCancelled() const { return static_cast<bool>(state_); }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<const detail::CancellationState> state) : state_(std::move(state)) {}
  std::shared_ptr<const detail::CancellationState> state_;
};

class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}
  // A source that is also cancelled when `parent` is: work can stop itself
  // without stopping its caller, and still stops when the caller does.
  explicit CancellationSource(const CancellationToken& parent) : CancellationSource() {
    state_->parent = parent.state_;
  }
  void Cancel() { state_->flag.store(true, std::memory_order_release); }
  bool IsCancellationRequested() const { return state_->Requested(); }
  CancellationToken Token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace tarnik
