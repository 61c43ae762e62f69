#include "runtime/thread_room.h"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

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

int ThreadRoom::Fit() {
  int processors = ProcessorCount();
  const bool memory_limited = MemoryIsLimited();
  const int wanted = ThreadsFor(processors);
  if (!memory_limited && ThreadHeadroom() >= wanted) return processors;
  try {
    return FitInto(processors, wanted, memory_limited);
  } catch (const std::bad_alloc&) {
    // Too little memory even to plan: the run goes on unplanned and meets
    // the same shortage where it can report it.
    return ProcessorCount();
  }
}

int ThreadRoom::FitInto(int processors, int wanted, bool memory_limited) {
  const int room = Probe(wanted);
  if (room < wanted) {
    // The largest plan that fits, and one processor when none does: a run
    // then starts what it can and reports what it cannot.
    while (processors > 1 && ThreadsFor(processors) > room) --processors;
    LimitProcessorCount(processors);
    // Never destroyed: at the process's end the pool would otherwise widen
    // again and may try to start the workers that do not fit.
    static const auto* const narrowed =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(processors));
    (void)narrowed;
  }
  if (memory_limited) StartPoolWorkers(processors);
  return processors;
}

}  // namespace tarnik
