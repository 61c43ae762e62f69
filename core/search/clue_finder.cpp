/*
 * Runs the search for the next clue on the one finder set at construction, and decides whether a
 * clue hits too often to be worth keeping.
 */
#include "core/search/clue_finder.h"

#include "runtime/errors.h"

namespace tarnik::core {

int64_t ClueFinder::IndexOf(std::span<const std::byte> bytes, int64_t start) {
  if (start < 0 || start > static_cast<int64_t>(bytes.size())) throw ArgumentOutOfRangeError("start");
  if (literals_) return literals_->IndexOf(bytes, start);
  int64_t at = AsciiCaseFold::IndexOf(bytes.subspan(static_cast<size_t>(start)), folded_, anchor_);
  // Not found must stay -1: start - 1 would send the caller back a line.
  return at < 0 ? -1 : start + at;
}

bool ClueWatch::GiveUp(int64_t lines) {
  if (!deciding_) return false;
  lines_ += lines;
  if (lines_ < kLinesToDecide) return false;
  deciding_ = false;
  // At exactly 100,000 lines, 25,000 hits keep the clue and 25,001 drop it.
  return static_cast<double>(hits_) > static_cast<double>(lines_) / 4.0;
}

}  // namespace tarnik::core
