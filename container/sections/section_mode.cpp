/*
 * Answers from the caller's flag first, and measures the available memory only when that flag is
 * false.
 */
#include "container/sections/section_mode.h"

#include <cstdint>

#include "runtime/system_info.h"

namespace tarnik::qor {
namespace {

constexpr int64_t kAlongsideMemory = int64_t{1} << 30;

}  // namespace

bool SectionMode::CanCollectAlongside(bool suppressed) {
  return !suppressed && AvailableMemoryBytes() >= kAlongsideMemory;
}

}  // namespace tarnik::qor
