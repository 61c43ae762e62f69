// Facts about the machine that sizing decisions depend on.
#pragma once

#include <cstdint>

namespace tarnik {

// Logical processors this process may run on (its affinity set), at least 1.
int ProcessorCount();
// Memory available to the process: physical memory, lowered to the cgroup
// limit when one is set.
int64_t AvailableMemoryBytes();

}  // namespace tarnik
