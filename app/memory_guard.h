// What happens when a run holds more hits than memory allows. Linux
// overcommits memory and kills a process long after an allocation
// "succeeded", so large allocations are checked against the memory that is
// really available and refused as out of memory while the run can still say
// why; what nothing caught ends the process with the same advice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "runtime/message_pair.h"

namespace tarnik::qor::app {

class MemoryGuard {
 public:
  // Allocations at least this large are checked before they are made.
  static constexpr size_t kCheckedAllocation = size_t{64} << 20;

  // True for std::bad_alloc, also when it is nested inside another failure.
  static bool IsOutOfMemory(const std::exception_ptr& failure);
  // The driver's line for a run that ran out of memory (without "zkt: "),
  // naming the memory available to the process in MiB; under a limit on what
  // the process may map that binds, the limit's line instead.
  static std::string RunMessage(bool japanese);
  // The last-resort line for an out-of-memory failure nothing caught; under
  // a binding limit on what the process may map, the limit's line.
  static std::string HookMessage(bool japanese);
  // The line for a run that does not fit into the address-space limit
  // (ulimit -v) or the data limit (ulimit -d) when one of them, and not the
  // machine's memory, is what the process may use; nothing otherwise. Out of
  // memory under such a limit is the limit's doing whatever the hits.
  static std::optional<MessagePair> MappingLimitMessage();
  // The limit's line for a limit of `bytes` (data: ulimit -d, else -v).
  static MessagePair MappingLimitText(int64_t bytes, bool data);
  // The driver's line for a thread the process was refused (`reason`: the
  // system's words): under a binding limit on what the process may map and
  // with threads to spare, the refusal came from no room for the thread's
  // stack, and the limit's line says so; otherwise the thread limit's line.
  static MessagePair ThreadRefusalMessage(const std::string& reason);
  // Installs the last-resort hook: an out-of-memory failure that reaches
  // std::terminate prints "zkt: " + HookMessage on standard error and ends
  // the process with exit code 2; any other failure takes the usual path.
  static void Install(bool japanese);

  // Whether an allocation of this many bytes fits the memory the system
  // can still give (free plus reclaimable, and the cgroup's remaining
  // allowance). Small requests are not checked.
  static bool AllocationFits(size_t bytes);
  // The memory the system can still give this process (as AllocationFits
  // counts it: also what its address-space and data limits leave beside what
  // it maps now), or -1 when it cannot tell.
  static int64_t FreeBytes();
};

}  // namespace tarnik::qor::app
