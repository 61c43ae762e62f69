// Runs the tasks of one scan on oneTBB and waits for all of them. A task that
// fails cancels the others through a token linked to the caller's, and the
// first real failure (in task order) is passed on; cancellations caused by it
// never hide it.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/cancellation.h"

namespace tarnik::qor {

class ShardTasks {
 public:
  explicit ShardTasks(const CancellationToken& cancel) : linked_(cancel) {}
  ShardTasks(const ShardTasks&) = delete;
  ShardTasks& operator=(const ShardTasks&) = delete;

  // The token the tasks must watch: cancelled by the caller or by a failure.
  CancellationToken Token() const { return linked_.Token(); }

  // body(i) for every i in [0, n), as tasks of one group (inline for n = 1).
  // Raises the first failure other than a cancellation, in task order, else
  // CancelledError when a task was cancelled.
  void Run(int32_t n, const std::function<void(int32_t)>& body);

 private:
  CancellationSource linked_;
};

}  // namespace tarnik::qor
