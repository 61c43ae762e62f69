/*
 * Renders a remembered count as one line of readable text, joining each of its collections with
 * commas and spelling the flags as True or False.
 */
#include "mcp/zkt_counted.h"

namespace tarnik::qor::mcp {

std::string ZktCounted::ToString() const {
  std::string ranking;
  for (const investigation::TallyEntry& e : Ranking) ranking += (ranking.empty() ? "" : ", ") + e.ToString();
  std::string first;
  // The map is ordered by its key, so the pairs appear sorted by value text and not by line
  // number.
  for (const auto& [value, line] : FirstLine) first += (first.empty() ? "" : ", ") + value + " = " + std::to_string(line);
  std::string notices;
  for (const std::string& n : EngineNotices) notices += (notices.empty() ? "" : ", ") + n;
  auto flag = [](bool b) { return b ? "True" : "False"; };
  return "ZktCounted { Ranking = [" + ranking + "], Matches = " + std::to_string(Matches) +
         ", Truncated = " + flag(Truncated) + ", TallyLimit = " + flag(TallyLimit) + ", Lines = " +
         std::to_string(Lines) + ", FirstLine = {" + first + "}, EngineNotices = [" + notices +
         "], HitLimitReached = " + flag(HitLimitReached) + " }";
}

}  // namespace tarnik::qor::mcp
