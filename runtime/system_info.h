// Facts about the machine that sizing decisions depend on.
#pragma once

#include <cstdint>

namespace tarnik {

// Logical processors this process may run on (its affinity set), at least 1.
int ProcessorCount();
// Memory available to the process: physical memory, lowered to the limits
// that bind the process: the memory limits of its cgroups, its address-space
// limit (ulimit -v) and its data limit.
int64_t AvailableMemoryBytes();

}  // namespace tarnik
