// Facts about the machine that sizing decisions depend on.
#pragma once

#include <cstdint>

namespace tarnik {

// Logical processors this process may run on (its affinity set), at least
// 1, and no more than LimitProcessorCount allows.
int ProcessorCount();
// Makes ProcessorCount report at most `count` (at least 1) processors, so
// that work sized by it starts fewer threads. Set once at start-up, before
// anything sizes its work.
void LimitProcessorCount(int count);
// Memory available to the process: physical memory, lowered to the limits
// that bind the process: the memory limits of its cgroups, its address-space
// limit (ulimit -v) and its data limit.
int64_t AvailableMemoryBytes();
// How many more threads the process's limits on threads let it start: the
// processes and threads of the user (ulimit -u, counted against every
// thread of the machine, which the user's are a part of) and the tasks of
// its cgroups (pids.max). INT64_MAX when nothing limits them.
int64_t ThreadHeadroom();
// Whether the address space or the data of the process is limited (ulimit
// -v, ulimit -d): thread stacks then compete with the run's memory.
bool MemoryIsLimited();

}  // namespace tarnik
