/*
 * Turns a pattern of plain alternatives into lookup tables and scans text with them. Parse accepts
 * or refuses the pattern, and the constructor fills the tables from its words. Find drops a
 * position by first_, then by pairs_, and compares whole words from by_first_ only where both let
 * it through.
 */
#include "investigation/literal_words.h"

#include <cstring>

namespace tarnik::qor::investigation {

std::optional<LiteralWords> LiteralWords::Parse(std::string_view pattern) {
  std::string_view body = pattern;
  if (body.size() > 1 && body.front() == '(' && body.back() == ')') body = body.substr(1, body.size() - 2);
  if (body.empty() || body.find_first_of("\\.[]()*+?{}^$#") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t bar = body.find('|', start);
    const std::string_view piece = body.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // A bar at either end or two in a row leave an empty piece: "a|" is refused on its second
    // round.
    if (piece.empty()) return std::nullopt;
    words.emplace_back(piece);
    if (words.size() > kMaxWords) return std::nullopt;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return LiteralWords(std::move(words));
}

LiteralWords::LiteralWords(std::vector<std::string> words) : words_(std::move(words)), pairs_(65536 / 64, 0) {
  for (size_t i = 0; i < words_.size(); ++i) {
    const auto* w = reinterpret_cast<const uint8_t*>(words_[i].data());
    // The index fits in a byte because Parse stops at kMaxWords, 64.
    by_first_[w[0]].push_back(static_cast<uint8_t>(i));
    if (words_[i].size() == 1) {
      first_[w[0]] |= 1;
    } else {
      first_[w[0]] |= 2;
      // "ERROR" starts with 0x45 0x52, so pair is 0x4552 (17746): bit 18 of pairs_[277].
      const uint32_t pair = (uint32_t{w[0]} << 8) | w[1];
      pairs_[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
  }
}

bool LiteralWords::Find(std::string_view text, size_t from, size_t& word, size_t& position) const {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = from; i < n; ++i) {
    const uint8_t flags = first_[p[i]];
    if (flags == 0) continue;
    if ((flags & 1) == 0) {
      // Only longer words start with this last byte, so none can fit.
      if (i + 1 >= n) return false;
      const uint32_t pair = (uint32_t{p[i]} << 8) | p[i + 1];
      if ((pairs_[pair >> 6] >> (pair & 63) & 1) == 0) continue;
    }
    for (uint8_t k : by_first_[p[i]]) {
      const std::string& w = words_[k];
      if (w.size() <= n - i && std::memcmp(p + i, w.data(), w.size()) == 0) {
        word = k;
        position = i;
        return true;
      }
    }
  }
  return false;
}

}  // namespace tarnik::qor::investigation
