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
// that bind the process: the memory limits of its cgroups, and under an
// address-space limit (ulimit -v) or a data limit (ulimit -d) the room the
// limit leaves beside what the process holds mapped before its run sizes any
// work (its program and libraries, the stacks of the threads planned for
// it: see SetMappedBaseline).
int64_t AvailableMemoryBytes();

// A limit on what the process may map.
struct MappingLimit {
  enum class Kind { None, AddressSpace, Data };
  // Which limit: the address space (ulimit -v: every mapping counts, thread
  // stacks, reservations and file maps included) or the data (ulimit -d:
  // writable private mappings and the heap).
  Kind Which = Kind::None;
  // The limit in bytes; 0 for Kind::None.
  int64_t Bytes = 0;
  // What the limit leaves beside the baseline (SetMappedBaseline).
  int64_t Room = 0;
};
// The address-space or data limit that leaves the process the least room,
// Kind::None when neither is set.
MappingLimit BindingMappingLimit();
// Whether that limit, and not the machine's memory or a cgroup's limit, is
// what AvailableMemoryBytes is lowered to.
bool MappingLimitBinds();
// A budget of `bytes` for data a run may hold or drop as it likes (hit
// texts it can read again later), lowered to a quarter of the memory
// available when a limit on what the process may map binds.
int64_t CapToMappingLimit(int64_t bytes);
// What the process maps now: its whole address space (VmSize) and the part
// the data limit counts (VmData); -1 each when it cannot be read.
struct MappedNow {
  int64_t AddressSpace = -1;
  int64_t Data = -1;
};
MappedNow MappedBytes();
// Records what the process holds mapped before its run sizes any work, plus
// `reserved` bytes planned for later (thread stacks); the room under a
// mapping limit is measured from there. Until it is called, the baseline is
// what the process maps when the room is first asked for.
void SetMappedBaseline(int64_t reserved);
// How many more threads the process's limits on threads let it start: the
// processes and threads of the user (ulimit -u, counted against every
// thread of the machine, which the user's are a part of) and the tasks of
// its cgroups (pids.max). INT64_MAX when nothing limits them.
int64_t ThreadHeadroom();
// Whether the address space or the data of the process is limited (ulimit
// -v, ulimit -d): thread stacks then compete with the run's memory.
bool MemoryIsLimited();

}  // namespace tarnik
