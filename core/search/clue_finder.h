// The prefilter of an expression search: the next place in a buffer where a
// line may hold a match, found either by a set of byte needles or by one
// ASCII case-folded clue. A finder keeps per-buffer state and belongs to one
// scanning thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/search/ascii_case_fold.h"
#include "core/search/literal_finder.h"

namespace tarnik::core {

class ClueFinder {
 public:
  explicit ClueFinder(LiteralFinder finder) : literals_(std::make_unique<LiteralFinder>(std::move(finder))) {}
  // A folded clue: its lower-case ASCII bytes and its anchor.
  ClueFinder(std::string folded, FoldAnchor anchor) : folded_(std::move(folded)), anchor_(anchor) {}

  // The position of the next clue at or after `start`, or -1. A start past
  // the end raises ArgumentOutOfRangeError.
  int64_t IndexOf(std::span<const std::byte> bytes, int64_t start);
  // Forgets what the needle finder knew of the previous buffer.
  void ResetCache() {
    if (literals_) literals_->ResetCache();
  }
  LiteralFinder* Literals() { return literals_.get(); }

 private:
  std::unique_ptr<LiteralFinder> literals_;
  std::string folded_;
  FoldAnchor anchor_;
};

// Notices when a short clue hits so many lines that it does not pay, so a
// scan can drop it. One per scan; decides once, after 100,000 lines.
class ClueWatch {
 public:
  explicit ClueWatch(bool deciding) : deciding_(deciding) {}
  static constexpr int64_t kLinesToDecide = 100'000;

  bool Deciding() const { return deciding_; }
  int64_t LinesScanned() const { return lines_; }
  int64_t ClueHits() const { return hits_; }
  // The caller counts one for every candidate line its clue proposed while deciding.
  void AddHit(int64_t n = 1) { hits_ += n; }
  // Adds the lines just scanned; true once, when the clue hit more than a
  // quarter of the lines counted by then.
  bool GiveUp(int64_t lines);

 private:
  int64_t lines_ = 0;
  int64_t hits_ = 0;
  bool deciding_;
};

}  // namespace tarnik::core
