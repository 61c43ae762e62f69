/*
 * Checks both walks of LineWalk against NaiveLines, a slow split that shares no code with them.
 * Random texts go through each walk, whose callback records the lines it is given, and the record
 * must equal the reference: all lines for Every, those holding the needle for Proposed. The
 * generators have fixed seeds, so a failure comes back on the next run. A separate test covers
 * stopping early.
 */
#include "core/search/line_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnik::core {
namespace {

struct Walked {
  int64_t start;
  int64_t end;
  bool last;
  bool operator==(const Walked&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Walked& w) {
  return os << "[" << w.start << "," << w.end << (w.last ? ")last" : ")");
}

// Returns a view without copying, so the string has to outlive its use.
std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The plain reference: the units of the separator's width from the region's
// start, each line ending at a separator unit or at the region's end.
std::vector<Walked> NaiveLines(const std::string& text, const LineSeparator& separator) {
  std::vector<Walked> lines;
  const auto unit = static_cast<size_t>(separator.UnitSize);
  size_t start = 0;
  // Stepping by whole units means a separator pattern that straddles two units is not taken for
  // one. With {10, 2, 0}, the bytes 'x' 10 0 'y' form the units 'x' 10 and 0 'y', and no line ends
  // there.
  for (size_t i = 0; i + unit <= text.size(); i += unit) {
    bool is_separator = true;
    for (size_t k = 0; k < unit; ++k) {
      const auto byte = static_cast<uint8_t>(text[i + k]);
      if (byte != (static_cast<int>(k) == separator.ByteInUnit ? separator.Value : 0)) is_separator = false;
    }
    if (!is_separator) continue;
    lines.push_back({static_cast<int64_t>(start), static_cast<int64_t>(i), false});
    start = i + unit;
  }
  // Text that ends in a separator adds no empty last line: "a\n" gives only [0,1), while "a\nb"
  // gives [0,1) and then [2,3) as last.
  if (start < text.size()) lines.push_back({static_cast<int64_t>(start), static_cast<int64_t>(text.size()), true});
  return lines;
}

// Random text of short lines over a small alphabet: separators, CRs, zero
// bytes and the needle's letters come often.
std::string RandomText(std::mt19937& random, size_t length) {
  // An array of single characters rather than a string literal, so sizeof is exactly 7 with no
  // terminator, and the zero byte is a letter like the others.
  static const char alphabet[] = {'\n', '\r', '\0', 'a', 'b', 'x', ' '};
  std::string text;
  for (size_t i = 0; i < length; ++i) text += alphabet[random() % sizeof(alphabet)];
  return text;
}

const std::vector<LineSeparator>& Separators() {
  static const std::vector<LineSeparator> separators = {
      {10, 1, 0}, {13, 1, 0}, {10, 2, 0}, {10, 2, 1}, {10, 4, 0}, {10, 4, 3},
  };
  return separators;
}

TEST(LineWalk, EveryLineIsWalkedAsAPlainSplitFindsIt) {
  std::mt19937 random(7);
  for (const LineSeparator& separator : Separators()) {
    for (size_t length : {0, 1, 2, 3, 4, 5, 8, 17, 64, 301}) {
      for (int round = 0; round < 20; ++round) {
        std::string text = RandomText(random, length);
        // Cuts the text to whole units: length 17 becomes 16 for a unit of 4, and length 3 becomes
        // an empty region, for which no line may be reported.
        text.resize(text.size() - text.size() % static_cast<size_t>(separator.UnitSize));
        SCOPED_TRACE(separator.ToString() + " length " + std::to_string(text.size()));
        std::vector<Walked> walked;
        LineWalk::Every(AsBytes(text), separator, [&](int64_t s, int64_t e, bool last) {
          walked.push_back({s, e, last});
          return false;
        });
        EXPECT_EQ(walked, NaiveLines(text, separator));
      }
    }
  }
}

TEST(LineWalk, AWalkStopsAtTheLineThatAsks) {
  const std::string text = "a\nb\nc\nd";
  std::vector<int64_t> starts;
  LineWalk::Every(AsBytes(text), LineSeparator{}, [&](int64_t s, int64_t, bool) {
    starts.push_back(s);
    return s == 2;
  });
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 2}));
  starts.clear();
  LineWalk::Proposed(
      AsBytes(text), '\n', [&](int64_t from) { return from; },
      [&](int64_t s, int64_t, bool) {
        starts.push_back(s);
        return s == 4;
      });
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 2, 4}));
}

TEST(LineWalk, TheProposedLinesAreTheLinesThatHoldTheNeedle) {
  std::mt19937 random(11);
  for (uint8_t separator : {uint8_t{'\n'}, uint8_t{'\r'}}) {
    for (const std::string needle : {"a", "ab", "xa b"}) {
      for (size_t length : {0, 1, 3, 9, 40, 500}) {
        for (int round = 0; round < 20; ++round) {
          const std::string text = RandomText(random, length);
          SCOPED_TRACE("separator " + std::to_string(separator) + " needle '" + needle + "' text length " +
                       std::to_string(text.size()));
          std::vector<Walked> want;
          for (const Walked& line : NaiveLines(text, LineSeparator{separator, 1, 0})) {
            const std::string content = text.substr(static_cast<size_t>(line.start),
                                                    static_cast<size_t>(line.end - line.start));
            // No needle contains a separator, so a match lies within one line and this filter
            // gives exactly the lines to expect. A line with several matches is still wanted once.
            if (content.find(needle) != std::string::npos) want.push_back(line);
          }
          std::vector<Walked> walked;
          // Starts below 0 so that the first search, from 0, passes the check for rising
          // positions.
          int64_t asked_from = -1;
          LineWalk::Proposed(
              AsBytes(text), separator,
              [&](int64_t from) {
                // Each search starts after the line proposed before.
                EXPECT_GT(from, asked_from);
                asked_from = from;
                const size_t at = text.find(needle, static_cast<size_t>(from));
                return at == std::string::npos ? int64_t{-1} : static_cast<int64_t>(at);
              },
              [&](int64_t s, int64_t e, bool last) {
                walked.push_back({s, e, last});
                return false;
              });
          EXPECT_EQ(walked, want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnik::core
