// Times as 100-nanosecond ticks since 0001-01-01T00:00:00 UTC, the unit the
// container records use, and their ISO-8601 text with seven fraction digits.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik {

constexpr int64_t kTicksPerSecond = 10'000'000;
// Ticks of 1970-01-01T00:00:00Z.
constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;

inline int64_t TicksFromTimespec(const timespec& ts) {
  return kUnixEpochTicks + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}
int64_t NowTicks();
// "2026-12-17T09:30:41.1234567Z"
std::string FormatIso7(int64_t ticks);
// Parses the form FormatIso7 writes (a trailing "Z" or "+00:00" accepted;
// fewer fraction digits allowed); nothing for anything else.
std::optional<int64_t> ParseIso7(std::string_view text);

}  // namespace tarnik
