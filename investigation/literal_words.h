// A tally pattern that is a plain alternation of words, such as
// "(ERROR|WARN|INFO)", found in a line by one left-to-right pass instead of
// the expression engine: at the earliest position where any word begins,
// the first word in pattern order that the text continues with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::qor::investigation {

class LiteralWords {
 public:
  static constexpr size_t kMaxWords = 64;

  // The words of a pattern written as "word|word|..." (optionally inside
  // one pair of parentheses), or nothing when the pattern holds anything an
  // expression would read differently, an empty word, or too many words.
  static std::optional<LiteralWords> Parse(std::string_view pattern);

  const std::vector<std::string>& Words() const { return words_; }

  // The word found at or after `from`: its index in Words() and its
  // position; false when no word occurs any more.
  bool Find(std::string_view text, size_t from, size_t& word, size_t& position) const;

 private:
  explicit LiteralWords(std::vector<std::string> words);

  std::vector<std::string> words_;
  // Per first byte: bit 0 some word is that byte alone, bit 1 some longer
  // word starts with it.
  std::array<uint8_t, 256> first_{};
  // Bit per pair of first two bytes of the longer words.
  std::vector<uint64_t> pairs_;
  // Per first byte the words starting with it, in pattern order.
  std::array<std::vector<uint8_t>, 256> by_first_;
};

}  // namespace tarnik::qor::investigation
