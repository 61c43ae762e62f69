/*
 * Merges the lists in ascending position order while growing a single chain, which is emitted and
 * restarted once each word has a position.
 */
#include "investigation/sequence_search.h"

namespace tarnik::qor::investigation {

std::string SequenceMatch::ToString() const {
  std::string out = "SequenceMatch { Positions = [";
  for (size_t i = 0; i < Positions.size(); ++i) out += (i ? ", " : "") + std::to_string(Positions[i]);
  return out + "] }";
}

std::vector<SequenceMatch> SequenceSearch::Run(const std::vector<std::vector<int64_t>>& lists, int64_t max_span) {
  std::vector<SequenceMatch> matches;
  const size_t n = lists.size();
  if (n == 0) return matches;
  for (const auto& list : lists)
    if (list.empty()) return matches;
  std::vector<size_t> cursor(n, 0);
  std::vector<int64_t> chain(n, 0);
  size_t filled = 0;
  while (true) {
    // The smallest current position; on a tie the lowest list.
    size_t k = n;
    for (size_t i = 0; i < n; ++i) {
      if (cursor[i] >= lists[i].size()) continue;
      if (k == n || lists[i][cursor[i]] < lists[k][cursor[k]]) k = i;
    }
    if (k == n) return matches;
    const int64_t position = lists[k][cursor[k]++];
    // A position for an earlier word replaces that entry and drops what followed. Lists {1, 5, 20}
    // and {8, 30} give 5, 8 and 20, 30: the 5 replaces the 1 before 8 completes the chain.
    if (k > filled) continue;  // its word is not due yet
    chain[k] = position;
    filled = k + 1;
    if (filled == n) {
      if (!(max_span > 0 && chain[n - 1] - chain[0] > max_span)) matches.push_back({chain});
      filled = 0;
    }
  }
}

}  // namespace tarnik::qor::investigation
