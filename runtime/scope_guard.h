// Undoes a step when its scope is left before the step was finished: the
// owner form of `catch (...) { undo; throw; }`. The undo runs while an
// exception travels up, so it must not throw (the callable is noexcept); an
// undo that can fail, or a failure that must be translated, stays a catch.
#pragma once

#include <type_traits>
#include <utility>

namespace tarnik {

template <typename Undo>
class [[nodiscard]] ScopeGuard {
  static_assert(std::is_nothrow_invocable_v<Undo&>, "an undo step runs during unwinding: make it noexcept");

 public:
  explicit ScopeGuard(Undo undo) noexcept(std::is_nothrow_move_constructible_v<Undo>) : undo_(std::move(undo)) {}
  ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<Undo>)
      : undo_(std::move(other.undo_)), armed_(std::exchange(other.armed_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() {
    if (armed_) undo_();
  }

  // The step is finished: leaving the scope undoes nothing.
  void Dismiss() noexcept { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

}  // namespace tarnik
