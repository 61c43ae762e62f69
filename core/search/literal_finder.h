// Finds the next place where any of several byte needles begins. A position
// cache per needle lets a caller walking forward through one buffer search
// each needle once per occurrence instead of once per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/search/needle_searcher.h"

namespace tarnik::core {

class TextEncoding;

class LiteralFinder {
 public:
  // Empty needles are dropped.
  explicit LiteralFinder(const std::vector<std::string>& needles);

  // The needles are UTF-8 bytes: only a UTF-8 text can be searched for them.
  static bool Supports(const TextEncoding& encoding);

  // The smallest position at or after `start` where a needle begins, or -1.
  // Call ResetCache() before the first search of every new buffer.
  int64_t IndexOf(std::span<const std::byte> bytes, int64_t start);
  // Every cache entry to "not yet known" (-2).
  void ResetCache();

  size_t Count() const { return searchers_.size(); }
  const std::vector<int64_t>& Cache() const { return cache_; }

 private:
  std::vector<NeedleSearcher> searchers_;
  // -1: the needle does not occur again in this buffer; below the current
  // start: search again; otherwise the next occurrence.
  std::vector<int64_t> cache_;
};

}  // namespace tarnik::core
