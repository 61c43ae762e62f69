// Fits a run's threads into what the process may start. Under a limit on
// threads (ulimit -u, a cgroup's pids.max) or on memory (ulimit -v, ulimit
// -d) a thread that cannot be started would stop a run half way; planning
// the run for fewer processors first lets it run on fewer threads instead.
#pragma once

namespace tarnik {

class ThreadRoom {
 public:
  // Threads besides the main one that a run planned for `processors` may
  // hold at once: scan shards, compressors, readers ahead, decoders and the
  // pool's workers.
  static int ThreadsFor(int processors);
  // Once, at start-up, before anything sizes its work: when a limit could
  // bind, counts the threads the process can start now and, when they are
  // fewer than a run needs, lowers ProcessorCount and the pool's parallelism
  // to what fits. Under a memory limit the pool's workers are also started
  // now, before the run's memory can leave no room for their stacks.
  // Returns the processors the run is planned for.
  static int Fit();
  // How many threads can be started now, counting up to `wanted`; they all
  // end again before this returns.
  static int Probe(int wanted);

 private:
  static int FitInto(int processors, int wanted, bool memory_limited);
};

}  // namespace tarnik
