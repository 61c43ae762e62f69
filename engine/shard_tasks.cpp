/*
 * Each body runs in a guard that stores its exception under the task's index and cancels the
 * linked source; the stored exceptions are looked at only after the whole group has ended.
 */
#include "engine/shard_tasks.h"

#include <exception>
#include <vector>

#include <tbb/task_group.h>

#include "runtime/errors.h"

namespace tarnik::qor {

void ShardTasks::Run(int32_t n, const std::function<void(int32_t)>& body) {
  if (n <= 0) return;
  // Each task writes only its own slot, so no lock is needed.
  std::vector<std::exception_ptr> failures(static_cast<size_t>(n));
  std::vector<std::exception_ptr> cancellations(static_cast<size_t>(n));
  auto guarded = [&](int32_t i) {
    try {
      body(i);
    } catch (const CancelledError&) {
      cancellations[static_cast<size_t>(i)] = std::current_exception();
      linked_.Cancel();
    } catch (...) {
      // Kept for the caller, which raises it once every task has ended.
      failures[static_cast<size_t>(i)] = std::current_exception();
      linked_.Cancel();
    }
  };
  if (n == 1) {
    guarded(0);
  } else {
    tbb::task_group group;
    for (int32_t i = 0; i < n; ++i) group.run([&guarded, i] { guarded(i); });
    group.wait();
  }
  // Failures are raised before cancellations: if task 2 fails and task 0 is cancelled by it, the
  // caller gets task 2's error.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (const auto& cancellation : cancellations)
    if (cancellation) std::rethrow_exception(cancellation);
}

}  // namespace tarnik::qor
