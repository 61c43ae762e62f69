#include "runtime/thread_room.h"

#include <pthread.h>
#include <unistd.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "runtime/system_info.h"

namespace tarnik {
namespace {

// Starts the pool's workers now: one task per thread, each waiting until
// all of them run at once, so that the pool must start every worker. A
// worker the pool does not start after all ends the wait after a second.
void StartPoolWorkers(int threads) {
  if (threads < 2) return;
  std::atomic<int> arrived{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  tbb::parallel_for(
      0, threads,
      [&](int) {
        arrived.fetch_add(1);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      },
      tbb::simple_partitioner());
}

}  // namespace

// Three per processor: a shard, a compressor and a pool worker or a
// decoder; the rest are readers, collectors and writers that do not grow
// with the processors. The heaviest runs measured (a first search of a
// bundle that holds an xz file, with extra sections collected alongside)
// stay within it.
int ThreadRoom::ThreadsFor(int processors) { return 3 * processors + 8; }

int ThreadRoom::Probe(int wanted) {
  struct Gate {
    std::mutex lock;
    std::condition_variable open;
    bool released = false;
  } gate;
  std::vector<pthread_t> started;
  started.reserve(static_cast<size_t>(std::max(wanted, 0)));
  const auto wait = [](void* raw) -> void* {
    Gate& g = *static_cast<Gate*>(raw);
    std::unique_lock lock(g.lock);
    g.open.wait(lock, [&g] { return g.released; });
    return nullptr;
  };
  // Plain threads with the default stack, as every thread of a run has: a
  // failure is an answer here, not an exception.
  while (static_cast<int>(started.size()) < wanted) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, wait, &gate) != 0) break;
    started.push_back(thread);
  }
  {
    std::lock_guard lock(gate.lock);
    gate.released = true;
  }
  gate.open.notify_all();
  for (pthread_t thread : started) ::pthread_join(thread, nullptr);
  return static_cast<int>(started.size());
}

namespace {

// What the threads of a run planned for `processors` reserve for their
// stacks: the pool's workers (one fewer than the processors, the caller
// being the last) at the pool's size, the others small.
int64_t StackBytes(int processors, int64_t pool_stack) {
  const int64_t workers = std::max(processors - 1, 0);
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  return (ThreadRoom::ThreadsFor(processors) - workers) * (static_cast<int64_t>(ThreadRoom::kLimitedStackBytes) + page) +
         workers * (pool_stack + page);
}

}  // namespace

int ThreadRoom::ProcessorsForRoom(int processors, int64_t room, int64_t pool_stack) {
  const int64_t share = std::max<int64_t>(room, 0) / kProcessorShare;
  const auto needs = [pool_stack](int p) { return StackBytes(p, pool_stack) + p * kProcessorBytes; };
  while (processors > 1 && needs(processors) > share) --processors;
  return std::max(processors, 1);
}

int ThreadRoom::Fit() {
  int processors = ProcessorCount();
  const bool memory_limited = MemoryIsLimited();
  if (!memory_limited && ThreadHeadroom() >= ThreadsFor(processors)) return processors;
  try {
    return FitInto(processors, memory_limited);
  } catch (const std::bad_alloc&) {
    // Too little memory even to plan: the run goes on unplanned and meets
    // the same shortage where it can report it.
    return ProcessorCount();
  }
}

void ThreadRoom::ShrinkReservations() {
#if defined(__GLIBC__)
  // The C library gives threads that meet in malloc heaps of their own, each
  // reserving 64 MiB of address space (128 MiB while it is aligned) when
  // contention first calls for it: under a limit that decides how much room
  // the run's data has left, and when. One heap serves every thread instead;
  // the run allocates by the block, not by the line, so they seldom wait.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  // The pool's workers keep the pool's size (see kLimitedStackBytes).
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    ::pthread_attr_setstacksize(&attributes, kLimitedStackBytes);
    ::pthread_setattr_default_np(&attributes);
    ::pthread_attr_destroy(&attributes);
  }
}

int ThreadRoom::FitInto(int processors, bool memory_limited) {
  const auto pool_stack =
      static_cast<int64_t>(tbb::global_control::active_value(tbb::global_control::thread_stack_size));
  if (memory_limited) {
    ShrinkReservations();
    SetMappedBaseline(0);
    processors = ProcessorsForRoom(processors, BindingMappingLimit().Room, pool_stack);
  }
  const int wanted = ThreadsFor(processors);
  const bool threads_limited = ThreadHeadroom() < wanted;
  if (threads_limited) {
    // The largest plan that fits, and one processor when none does: a run
    // then starts what it can and runs on the threads it got.
    const int room = Probe(wanted);
    while (processors > 1 && ThreadsFor(processors) > room) --processors;
  }
  if (processors < ProcessorCount()) {
    LimitProcessorCount(processors);
    // Never destroyed: at the process's end the pool would otherwise widen
    // again and may try to start the workers that do not fit.
    static const auto* const narrowed =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(processors));
    (void)narrowed;
  }
  if (memory_limited) {
    // The stacks of the threads planned are room the run's data cannot have.
    SetMappedBaseline(StackBytes(processors, pool_stack));
  }
  // The pool starts a worker from inside its own work, where a refusal has
  // no one to take it: its workers are started now, while the room is there,
  // and live as long as the process.
  if (memory_limited || threads_limited) StartPoolWorkers(processors);
  return processors;
}

}  // namespace tarnik
