// Fits a run's threads into what the process may start. Under a limit on
// threads (ulimit -u, a cgroup's pids.max) or on memory (ulimit -v, ulimit
// -d) a thread that cannot be started would stop a run half way; planning
// the run for fewer processors first lets it run on fewer threads instead.
// Under a limit on what the process may map, what costs address space
// without holding data (thread stacks, the C library's per-thread heaps) is
// kept small and planned, so that the room left for the run's data grows
// with the limit and does not depend on timing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnik {

class ThreadRoom {
 public:
  // The stack of every thread started under a limit on what the process may
  // map, but the pool's workers: the address space a default stack reserves
  // (8 MiB each) would otherwise crowd out the run's data. No thread of a run
  // recurses deeply: expressions match on the heap or on their own JIT
  // stacks. The pool's workers keep the pool's own size, from which it
  // judges how deep a worker may go on taking other work, and are planned
  // with it.
  static constexpr size_t kLimitedStackBytes = size_t{1} << 20;
  // What one more processor adds to a run's data besides its threads'
  // stacks: the buffers of a scan shard, a compressor and a decoder, and the
  // output of a chunk waiting for its turn.
  static constexpr int64_t kProcessorBytes = int64_t{16} << 20;
  // At most this share (1/N) of the room under such a limit goes to what
  // grows with the processors planned; the rest is the run's own.
  static constexpr int kProcessorShare = 2;

  // Threads besides the main one that a run planned for `processors` may
  // hold at once: scan shards, compressors, readers ahead, decoders and the
  // pool's workers.
  static int ThreadsFor(int processors);
  // The most processors (up to `processors`, at least 1) whose threads'
  // stacks (the pool's workers' of `pool_stack` bytes) and working data fit
  // into their share of `room` bytes.
  static int ProcessorsForRoom(int processors, int64_t room, int64_t pool_stack);
  // Once, at start-up, before anything sizes its work or starts a thread:
  // under a limit on what the process may map, keeps one heap for every
  // thread and starts threads with small stacks, plans for as many
  // processors as the room allows and records what is mapped and planned as
  // the baseline of the memory available; when a limit on threads could
  // bind, counts the threads the process can start now. When they are fewer
  // than a run needs, lowers ProcessorCount and the pool's parallelism to
  // what fits. Under either limit the pool's workers are also started now,
  // so that the pool never has to start one later. Returns the processors
  // the run is planned for.
  static int Fit();
  // How many threads can be started now, counting up to `wanted`; they all
  // end again before this returns.
  static int Probe(int wanted);

 private:
  static int FitInto(int processors, bool memory_limited);
  static void ShrinkReservations();
};

}  // namespace tarnik
