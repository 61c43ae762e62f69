// The remembered outcome of one count: the ranking of every admitted value,
// how many lines matched and were tallied, where each value first occurred,
// and the limit flags and notices of the run behind it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "investigation/tally_result.h"

namespace tarnik::qor::mcp {

struct ZktCounted {
  std::vector<investigation::TallyEntry> Ranking;
  // Lines where the key matched.
  int64_t Matches = 0;
  // The search stopped early or the tally reached its cap.
  bool Truncated = false;
  bool TallyLimit = false;
  // Lines tallied.
  int64_t Lines = 0;
  // Value -> zero-based line of its first occurrence.
  std::map<std::string, int64_t> FirstLine;
  // Japanese texts of the engine's notices.
  std::vector<std::string> EngineNotices;
  bool HitLimitReached = false;

  bool operator==(const ZktCounted&) const = default;
  std::string ToString() const;
};

}  // namespace tarnik::qor::mcp
