#include "container/sections/section_mode.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/system_info.h"

namespace tarnik::qor {
namespace {

constexpr int kNoOverride = -1;
std::atomic<int> g_mode_override{kNoOverride};
thread_local bool t_suppressed = false;

constexpr int64_t kAlongsideMemory = int64_t{1} << 30;

}  // namespace

SectionMode::SuppressScope::SuppressScope(bool suppressed) : previous_(t_suppressed) { t_suppressed = suppressed; }
SectionMode::SuppressScope::~SuppressScope() { t_suppressed = previous_; }

bool SectionMode::Suppressed() { return t_suppressed; }

int SectionMode::ReadMode() {
  auto is_zero = [](const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "0";
  };
  return is_zero("ZKQ_EXTRA") || is_zero("ZKQ_SKELETON") ? 1 : 0;
}

int SectionMode::Mode() {
  int forced = g_mode_override.load(std::memory_order_relaxed);
  if (forced != kNoOverride) return forced;
  static const int mode = ReadMode();
  return mode;
}

void SectionMode::OverrideModeForTesting(std::optional<int> mode) {
  g_mode_override.store(mode ? *mode : kNoOverride, std::memory_order_relaxed);
}

bool SectionMode::CanCollectAlongside(bool suppressed) {
  return Mode() == 0 && !suppressed && AvailableMemoryBytes() >= kAlongsideMemory;
}

}  // namespace tarnik::qor
