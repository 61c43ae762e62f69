#include "runtime/fan_out.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "runtime/errors.h"
#include "runtime/system_info.h"
#include "runtime/thread_start.h"

namespace tarnik {

namespace {

bool IsCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void FanOut::Record(size_t task, std::exception_ptr failure) noexcept {
  const bool cancelled = IsCancellation(failure);
  bool first = false;
  {
    std::lock_guard guard(lock_);
    std::exception_ptr& kept = cancelled ? cancellation_ : failure_;
    size_t& kept_task = cancelled ? cancellation_task_ : failure_task_;
    if (!kept || task < kept_task) {
      kept = std::move(failure);
      kept_task = task;
    }
    first = !stopped_.exchange(true, std::memory_order_acq_rel);
  }
  linked_.Cancel();
  if (first && wake_) {
    try {
      wake_();
    } catch (...) {
      // A waiter that cannot be woken fails the batch in the caller's place.
      std::lock_guard guard(lock_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

void FanOut::Rethrow() const {
  std::lock_guard guard(lock_);
  if (failure_) std::rethrow_exception(failure_);
  if (cancellation_) std::rethrow_exception(cancellation_);
}

void FanOut::OnTaskPool(size_t n, const std::function<void(size_t)>& body) {
  if (n == 1) {
    Guard(0, [&] { body(0); });
  } else if (n > 1) {
    tbb::task_group group;
    for (size_t i = 0; i < n; ++i)
      group.run([this, &body, i] { Guard(i, [&] { body(i); }); });
    group.wait();
  }
  Rethrow();
}

void FanOut::OnArena(int32_t threads, size_t n, const std::function<void(size_t, size_t)>& body) {
  if (n > 0) {
    // No wider than the pool may grow: a wider arena only asks for workers
    // a limit on threads has ruled out (and the pool says so on stderr).
    tbb::task_arena arena(std::clamp(threads, 1, ProcessorCount()));
    arena.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, n, 1),
          [&](const tbb::blocked_range<size_t>& range) {
            const auto slot = static_cast<size_t>(tbb::this_task_arena::current_thread_index());
            for (size_t i = range.begin(); i != range.end(); ++i)
              if (!Stopped()) Guard(i, [&] { body(i, slot); });
          },
          tbb::simple_partitioner());
    });
  }
  Rethrow();
}

void FanOut::OnThreads(size_t n, size_t threads, const std::function<void(size_t)>& body, Caller caller,
                       const char* name) {
  const size_t count = std::min(n, std::max<size_t>(threads, 1));
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) Guard(i, [&] { body(i); });
  };
  if (count == 1 && caller == Caller::Helps) {
    run();
  } else if (count > 0) {
    const size_t helper = caller == Caller::Helps ? 1 : 0;
    std::vector<std::jthread> pool;
    pool.reserve(count - helper);
    for (size_t t = helper; t < count; ++t) {
      std::optional<std::jthread> thread = TryStartThread([&run, name] {
        // Linux keeps 15 characters of a thread's name.
        if (name) pthread_setname_np(pthread_self(), name);
        run();
      });
      // A thread the process may not start leaves its tasks to the threads
      // that did start.
      if (!thread) break;
      pool.push_back(std::move(*thread));
    }
    // Without a single thread of its own the batch runs on the caller, which
    // would only have waited for it.
    if (helper || pool.empty()) run();
  }
  Rethrow();
}

}  // namespace tarnik
