/*
 * Converts between ticks and ISO-8601 UTC text by counting from 1970, so that the civil-date
 * helpers handle whole days and plain arithmetic the time within a day. Formatting pads the
 * fraction to seven digits, one unit per tick, and parsing scales shorter fractions to match. The
 * current time comes from the real-time clock, which may be set back.
 */
#include "runtime/ticks.h"

#include <chrono>
#include <cstdio>

#include "runtime/civil_date.h"

namespace tarnik {

namespace {

constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

}  // namespace

int64_t NowTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TicksFromTimespec(ts);
}

std::string FormatIso7(int64_t ticks) {
  int64_t unix_ticks = ticks - kUnixEpochTicks;
  // Times before 1970 need a quotient rounded down, so that rest stays non-negative: -1 tick is
  // day -1 at 23:59:59.9999999.
  int64_t days = FloorDiv(unix_ticks, kTicksPerDay);
  int64_t rest = unix_ticks - days * kTicksPerDay;
  const CivilDate date = CivilFromDays(days);
  int64_t secs = rest / kTicksPerSecond;
  int64_t frac = rest % kTicksPerSecond;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%07lldZ", static_cast<long long>(date.year),
                date.month, date.day, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60), static_cast<long long>(frac));
  return buf;
}

std::optional<int64_t> ParseIso7(std::string_view t) {
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The length check comes before the separators are indexed directly; num checks its own range.
  if (!num(0, 4, y) || t.size() < 19 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the seventh are read but dropped, without rounding.
      if (digits < 7) {
        frac = frac * 10 + (t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to ticks: ".5" becomes 5000000.
    while (digits < 7) {
      frac *= 10;
      ++digits;
    }
  }
  // The zone must be all that remains, so trailing text is refused.
  std::string_view zone = t.substr(pos);
  if (zone != "Z" && zone != "+00:00") return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return kUnixEpochTicks + days * kTicksPerDay + (h * 3600 + mi * 60 + s) * kTicksPerSecond + frac;
}

}  // namespace tarnik
