// Runs a batch of tasks at once and waits for every one of them. A task that
// fails stops the others through a token linked to the caller's; once all
// have ended, the failure of the lowest task number is raised, and a
// cancellation only when no task really failed, so the cancellations a
// failure causes never hide it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "runtime/cancellation.h"

namespace tarnik {

class FanOut {
 public:
  // Whether the calling thread takes tasks too, or only waits for the
  // threads it starts (work that may block must not run on a thread its
  // caller needs).
  enum class Caller { Helps, Waits };

  explicit FanOut(const CancellationToken& cancel = {}) : linked_(cancel) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The token the tasks watch: cancelled by the caller or by a failed task.
  CancellationToken Token() const { return linked_.Token(); }
  // Called once, by the first task that fails or is cancelled, for tasks
  // that wait on something other than the token (a queue, an orderer).
  void OnStop(std::function<void()> wake) { wake_ = std::move(wake); }
  // Whether a task has failed or was cancelled.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Runs body() as task `task`, keeping what it throws.
  template <typename Body>
  void Guard(size_t task, Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      Record(task, std::current_exception());
    }
  }
  // Keeps `failure` as one of task `task`, cancels the token and wakes the
  // waiters once.
  void Record(size_t task, std::exception_ptr failure) noexcept;
  // Raises the kept failure, else the kept cancellation. Call only once
  // every task has ended.
  void Rethrow() const;

  // Each of these runs body for the task numbers [0, n), waits for all of
  // them, then raises as Rethrow does.
  //
  // Every task, as tasks of one oneTBB task group (inline for n = 1): work
  // on the processors that never waits for another task. Tasks stop early
  // by watching Token().
  void OnTaskPool(size_t n, const std::function<void(size_t task)>& body);
  // As a oneTBB loop in an arena of `threads`, one task at a time; the tasks
  // not started once one has stopped are skipped. `slot` (below `threads`)
  // names the arena thread running it, for per-thread state.
  void OnArena(int32_t threads, size_t n, const std::function<void(size_t task, size_t slot)>& body);
  // Every task, on up to `threads` threads of their own (std::jthread,
  // named `name` when given), each taking the next task not taken: work that
  // waits for the disk or for other tasks. A thread the process may not
  // start (a limit on threads) leaves its tasks to those that did start, and
  // the caller runs them when none did, so tasks must not wait for a task
  // numbered after them.
  void OnThreads(size_t n, size_t threads, const std::function<void(size_t task)>& body,
                 Caller caller = Caller::Waits, const char* name = nullptr);

 private:
  CancellationSource linked_;
  std::function<void()> wake_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex lock_;
  size_t failure_task_ = 0;
  size_t cancellation_task_ = 0;
  std::exception_ptr failure_;
  std::exception_ptr cancellation_;
};

}  // namespace tarnik
