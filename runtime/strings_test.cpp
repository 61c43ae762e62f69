/*
 * Checks the trimming and joining helpers against literal results. The white space test compares
 * IsAsciiSpace, kAsciiSpaces and Trim with isspace for each byte value, so the three cannot drift
 * apart; the others use small inputs at the edges, such as empty text, text that is all space and
 * a folder that is empty or the root.
 */
#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnik {
namespace {

TEST(Strings, AsciiSpacesAreTheSpacesOfTheCLocale) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // isspace gets the int, not ch: where char is signed, bytes from 128 up would be negative,
    // which isspace does not allow.
    const bool space = std::isspace(c) != 0;
    EXPECT_EQ(IsAsciiSpace(ch), space) << c;
    // For zero the search finds nothing, because a view made from a literal leaves out its
    // terminator.
    EXPECT_EQ(kAsciiSpaces.find(ch) != std::string_view::npos, space) << c;
    EXPECT_EQ(Trim(std::string(1, ch) + "x" + std::string(1, ch)), space ? "x" : std::string(1, ch) + "x" + ch) << c;
  }
}

TEST(Strings, TrimsTheEndsOnly) {
  struct Case {
    std::string_view text, trimmed, trimmed_end;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"a\n", "a", "a"},
      {"\r\na\tb\r\n", "a\tb", "\r\na\tb"},
      {"\xC2\xA0" "a", "\xC2\xA0" "a", "\xC2\xA0" "a"},
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(TrimEnd(c.text), c.trimmed_end) << c.text;
  }
  // The set given replaces the default one, so the tab stops the trimming after the last line feed
  // and space are gone.
  EXPECT_EQ(TrimEnd("message \n\t \n", " \n"), "message \n\t");
  EXPECT_EQ(Trim("--a--", "-"), "a");
}

TEST(Strings, TrimWithWideSpacesAlsoTakesNoBreakAndIdeographicSpaces) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(TrimWithWideSpaces(nbsp + " \t" + ideographic + "a" + nbsp + "b" + ideographic + "\r\n" + nbsp),
            "a" + nbsp + "b");
  EXPECT_EQ(TrimWithWideSpaces(ideographic + nbsp), "");
  // Parts of those sequences are other characters' bytes and stay.
  EXPECT_EQ(TrimWithWideSpaces("\xA0x\xC2"), "\xA0x\xC2");
  EXPECT_EQ(TrimWithWideSpaces("\x80\x80x\xE3\x80"), "\x80\x80x\xE3\x80");
}

TEST(Strings, JoinsWordsAndNumbers) {
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a"}, ", "), "a");
  // An empty item still gets its separators, which leaves two spaces between the bars.
  EXPECT_EQ(Join(std::vector<std::string>{"a", "", "c"}, " | "), "a |  | c");
  EXPECT_EQ(Join(std::vector<int64_t>{-1, 0, INT64_MAX}, ", "), "-1, 0, 9223372036854775807");
  EXPECT_EQ(Join(std::vector<uint32_t>{7}, ","), "7");
}

TEST(Strings, JoinsAFolderAndAName) {
  EXPECT_EQ(JoinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(JoinPath("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(JoinPath("/", "c"), "/c");
  EXPECT_EQ(JoinPath("", "c"), "/c");
  EXPECT_EQ(JoinPath("a", "c/d"), "a/c/d");
}

}  // namespace
}  // namespace tarnik
