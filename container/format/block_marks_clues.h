// The trigram bits of one search: for every alternative of the literals a
// match must contain, the bits its trigrams set. A block whose bitmap lacks a
// bit of every alternative cannot hold a match; the stored bytes around the
// block's end settle literals that may straddle it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/format/block_marks.h"
#include "core/search/search_options.h"
#include "core/text/text_encoding.h"

namespace tarnik::qor::skeleton {

class BlockMarks::Clues {
 public:
  struct Alternative {
    std::vector<uint32_t> Bits;  // Bits[k]: the trigram starting at byte k
    std::string Literal;         // folded bytes
  };

  // The clues of a search for tables of `table_bytes`, or nothing when the
  // marks cannot rule blocks out for it: inverted searches, text that is not
  // UTF-8, empty patterns, ignore-case expressions, and patterns without a
  // literal of at least three bytes that every match must contain.
  static std::optional<Clues> For(const core::SearchOptions& options, const core::TextEncoding& encoding, bool invert,
                                  int32_t table_bytes);
  // Runs of the pattern that ignore-case matching cannot tell from anything
  // but their ASCII case variants (so the folded bitmap can test them).
  static std::vector<std::string> CaselessRuns(std::string_view pattern);

  // Some alternative has all its bits set in `table`.
  bool MayContain(std::span<const uint8_t> table) const;
  // A match may straddle the end of the block whose `entry` this is, where
  // the line crossing the end covers n bytes of the next block, whose bitmap
  // is `next_table`; tail_offset is the table size.
  bool MayContainAcross(std::span<const uint8_t> entry, int32_t tail_offset, std::span<const uint8_t> next_table,
                        int32_t n) const;
  static bool Has(std::span<const uint8_t> table, uint32_t bit) { return (table[bit >> 3] >> (bit & 7)) & 1; }

  const std::vector<Alternative>& Alternatives() const { return alternatives_; }

 private:
  static std::optional<Clues> Build(const std::vector<std::string>& alternatives, int32_t table_bytes);
  std::vector<Alternative> alternatives_;
};

}  // namespace tarnik::qor::skeleton
