/*
 * Keeps one cached position per needle, so a walk with rising starts through one buffer searches
 * again only for needles it has passed.
 */
#include "core/search/literal_finder.h"

#include "core/text/text_encoding.h"

namespace tarnik::core {

LiteralFinder::LiteralFinder(const std::vector<std::string>& needles) {
  for (const auto& n : needles)
    if (!n.empty()) searchers_.emplace_back(n);
  cache_.assign(searchers_.size(), -2);
}

bool LiteralFinder::Supports(const TextEncoding& encoding) { return encoding.CodePage() == CodePage::Utf8; }

void LiteralFinder::ResetCache() { cache_.assign(searchers_.size(), -2); }

int64_t LiteralFinder::IndexOf(std::span<const std::byte> bytes, int64_t start) {
  int64_t best = -1;
  for (size_t k = 0; k < searchers_.size(); ++k) {
    int64_t& c = cache_[k];
    if (c == -1) continue;
    // With start 5 and cached positions 3 and 9, only the first needle is searched again.
    if (c < start) c = searchers_[k].IndexOf(bytes, start);
    if (c >= start && (best < 0 || c < best)) best = c;
  }
  return best;
}

}  // namespace tarnik::core
