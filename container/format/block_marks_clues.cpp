/*
 * Turns a search into the trigram bits a matching block must show, and tests block bitmaps against
 * them. For picks literals that every match must contain, or gives up when none can be relied on;
 * Build folds them and computes their bits. MayContain then tests one block, and MayContainAcross
 * a line that crosses into the next. A false answer rules a match out, while true only means the
 * block has to be read, since different trigrams can share a bit.
 */
#include "container/format/block_marks_clues.h"

#include <algorithm>

#include "core/search/regex_literals.h"

namespace tarnik::qor::skeleton {
namespace {

// Decodes one UTF-8 scalar; invalid bytes count as one non-safe unit.
size_t Next(std::string_view s, size_t i, uint32_t& cp) {
  // The lead byte gives the length: 0xE3 >> 4 is 14, so three bytes. A stray continuation byte or
  // a sequence cut off by the end advances by one byte, so the caller's loop always moves on.
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// K and S are excluded because Unicode gives them case partners outside ASCII, the Kelvin sign and
// the long s, whose bytes the ASCII fold leaves different. The ranges accepted above ASCII hold
// kana and CJK ideographs, which have no case.
bool CaseSafe(uint32_t cp) {
  if (cp < 0x80) return cp != 'K' && cp != 'k' && cp != 'S' && cp != 's';
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF);
}

// True for an empty list, which is why Build refuses an alternative without bits.
bool AllBits(const std::vector<uint32_t>& bits, std::span<const uint8_t> table) {
  for (uint32_t bit : bits)
    if (!BlockMarks::Clues::Has(table, bit)) return false;
  return true;
}

}  // namespace

// Each unsafe character ends the current run and is dropped: "task_id" gives "ta" and "_id", as
// both s and k are left out.
std::vector<std::string> BlockMarks::Clues::CaselessRuns(std::string_view pattern) {
  std::vector<std::string> runs;
  std::string run;
  for (size_t i = 0; i < pattern.size();) {
    uint32_t cp;
    size_t n = Next(pattern, i, cp);
    if (CaseSafe(cp)) {
      run.append(pattern.substr(i, n));
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
    i += n;
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

std::optional<BlockMarks::Clues> BlockMarks::Clues::For(const core::SearchOptions& options,
                                                        const core::TextEncoding& encoding, bool invert,
                                                        int32_t table_bytes) {
  // An inverted search wants lines without the pattern, so a missing trigram cannot exclude a
  // block.
  if (invert || encoding.CodePage() != core::CodePage::Utf8 || options.Pattern.empty()) return std::nullopt;
  std::vector<std::string> alternatives;
  if (options.UseRegex) {
    if (options.IgnoreCase) return std::nullopt;
    auto literals = core::RegexLiterals::Extract(options.Pattern, false);
    if (!literals || literals->empty()) return std::nullopt;
    for (const auto& l : *literals) {
      // A block could match through a short alternative without any trigram.
      if (l.size() < 3) return std::nullopt;
      alternatives.push_back(l);
    }
  } else {
    std::vector<std::string> runs =
        options.IgnoreCase ? CaselessRuns(options.Pattern) : std::vector<std::string>{options.Pattern};
    // One run is enough, since every match contains all of them; the longest offers the most
    // trigrams to test. For "task_id" without case that is "_id".
    const std::string* longest = nullptr;
    for (const auto& r : runs)
      if (!longest || r.size() > longest->size()) longest = &r;
    if (!longest || longest->size() <= 2) return std::nullopt;
    alternatives.push_back(*longest);
  }
  return Build(alternatives, table_bytes);
}

std::optional<BlockMarks::Clues> BlockMarks::Clues::Build(const std::vector<std::string>& alternatives,
                                                          int32_t table_bytes) {
  Clues clues;
  for (const auto& a : alternatives) {
    Alternative alt;
    alt.Literal.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) alt.Literal[i] = static_cast<char>(Fold(static_cast<uint8_t>(a[i])));
    // A literal of n bytes has n - 2 trigrams: "abcd" gives the bits of "abc" and "bcd". They are
    // taken from the folded bytes because the bitmap was filled from folded text.
    for (size_t k = 0; k + 2 < a.size(); ++k) {
      const auto* p = reinterpret_cast<const uint8_t*>(alt.Literal.data()) + k;
      alt.Bits.push_back(BitOf(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2], table_bytes));
    }
    if (alt.Bits.empty()) return std::nullopt;
    clues.alternatives_.push_back(std::move(alt));
  }
  return clues;
}

bool BlockMarks::Clues::MayContain(std::span<const uint8_t> table) const {
  for (const auto& a : alternatives_)
    if (AllBits(a.Bits, table)) return true;
  return false;
}

bool BlockMarks::Clues::MayContainAcross(std::span<const uint8_t> entry, int32_t tail_offset,
                                         std::span<const uint8_t> next_table, int32_t n) const {
  // The window is the 64 bytes before the block's end plus up to 64 after it, limited to the n
  // bytes the crossing line covers. With n = 10 it is 74 bytes long.
  const size_t w = n < kEdgeBytes ? static_cast<size_t>(std::max(n, 0)) + kEdgeBytes : 2 * kEdgeBytes;
  std::string window(w, '\0');
  for (size_t i = 0; i < w; ++i) window[i] = static_cast<char>(Fold(entry[static_cast<size_t>(tail_offset) + i]));
  const std::span<const uint8_t> table = entry.first(static_cast<size_t>(tail_offset));
  for (const auto& a : alternatives_) {
    if (AllBits(a.Bits, table)) return true;
    // A literal this short that straddles the end has at most 63 bytes on either side, so the
    // stored bytes settle it exactly.
    if (a.Literal.size() <= static_cast<size_t>(kEdgeBytes)) {
      if (window.find(a.Literal) != std::string::npos) return true;
      if (n <= kEdgeBytes) continue;  // the window held every place it could straddle
    }
    // Reached by long literals and by lines running past the window, where the literal may lie
    // wholly in the next block.
    if (AllBits(a.Bits, next_table)) return true;
    size_t p = 0;
    while (p < a.Bits.size() && Has(table, a.Bits[p])) ++p;
    size_t q = 0;
    while (q < a.Bits.size() && Has(next_table, a.Bits[a.Bits.size() - 1 - q])) ++q;
    // A straddling literal has its first trigrams in this block's table and the rest in the next.
    // With 70 bytes, 30 of them here, the first 30 of 68 trigrams start in this block and the
    // other 38 in the next, so p + q reaches 68. A smaller sum leaves a trigram that neither side
    // can supply.
    if (p + q >= a.Bits.size()) return true;
  }
  return false;
}

}  // namespace tarnik::qor::skeleton
