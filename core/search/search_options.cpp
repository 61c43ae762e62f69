/*
 * Hashes search options and renders options and outcomes as one-line text.
 */
#include "core/search/search_options.h"

namespace tarnik::core {

namespace {
const char* Bool(bool b) { return b ? "True" : "False"; }
void Combine(size_t& h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
}  // namespace

// Settings stay out of the hash although equality compares them: equal options still hash alike,
// and options differing only in settings merely collide.
size_t SearchOptions::Hash() const {
  size_t h = std::hash<std::string>()(Pattern);
  Combine(h, UseRegex);
  Combine(h, IgnoreCase);
  Combine(h, MaxHits ? std::hash<int32_t>()(*MaxHits) + 1 : 0);
  return h;
}

// An absent MaxHits prints as nothing, while HitLimit prints the resolved number, so MaxHits 0
// shows HitLimit = 9223372036854775807.
std::string SearchOptions::ToString() const {
  return "SearchOptions { Pattern = " + Pattern + ", UseRegex = " + Bool(UseRegex) + ", IgnoreCase = " +
         Bool(IgnoreCase) + ", MaxHits = " + (MaxHits ? std::to_string(*MaxHits) : "") +
         ", HitLimit = " + std::to_string(HitLimit()) + " }";
}

std::string SearchOutcome::ToString() const {
  return "SearchOutcome { TotalHits = " + std::to_string(TotalHits) + ", Truncated = " + Bool(Truncated) +
         ", Completed = " + Bool(Completed) + " }";
}

}  // namespace tarnik::core
