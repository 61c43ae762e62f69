/*
 * Checks the counting, choosing, folding and unfolding of line ends on small literal inputs and on
 * random bytes. The count is compared with a plain walk over the text, the choice is tested on
 * samples where the kinds of line end compete, and folding and unfolding are tested in opposite
 * directions. Folding works in the caller's buffer, while unfolding writes to a separate
 * destination that may be too short. Helpers build repeated lines and UTF-16 samples of either
 * byte order.
 */
#include "container/text/newline_folding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/text/encoding_detector.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::AsBytes;
using core::TextEncoding;

std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Puts a zero byte before or after each character, which is valid UTF-16 only because the input is
// ASCII.
std::string Utf16(std::string_view ascii, bool big) {
  std::string s;
  for (char c : ascii) {
    if (big) s.push_back('\0');
    s.push_back(c);
    if (!big) s.push_back('\0');
  }
  return s;
}

// Names match by exact case, so "CRLF" gives None. None itself and a value outside the enumeration
// have no name, which callers see as nullopt.
TEST(NewlineFolding, NamesRoundTripExactly) {
  EXPECT_EQ(NewlineFolding::NameOf(NewlineFold::CrLf), "crlf");
  EXPECT_EQ(NewlineFolding::NameOf(NewlineFold::Cr), "cr");
  EXPECT_EQ(NewlineFolding::NameOf(NewlineFold::None), std::nullopt);
  EXPECT_EQ(NewlineFolding::NameOf(static_cast<NewlineFold>(7)), std::nullopt);
  EXPECT_EQ(NewlineFolding::FromName("crlf"), NewlineFold::CrLf);
  EXPECT_EQ(NewlineFolding::FromName("cr"), NewlineFold::Cr);
  EXPECT_EQ(NewlineFolding::FromName("CRLF"), NewlineFold::None);
  EXPECT_EQ(NewlineFolding::FromName(std::nullopt), NewlineFold::None);
}

// The byte counts against a walk that takes each CR LF pair as it meets
// it, over random mixes of CR, LF and text whose pairs fall on every place
// of the 16-byte blocks, the sample's last byte included.
TEST(NewlineFolding, ByteCountsAgreeWithAWalkOverThePairs) {
  // A fixed seed makes a failing round number reproducible.
  std::mt19937 rng(1218);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 299, so empty samples and ones shorter than a block occur too.
    std::string s(rng() % 300, 'a');
    for (char& c : s) {
      const unsigned r = rng() % 10;
      // One byte in ten each is CR, LF or 0xE3, whose set high bit would show a count that treats
      // bytes as signed or as plain ASCII.
      c = r == 0 ? '\r' : r == 1 ? '\n' : r == 2 ? '\xE3' : 'a';
    }
    NewlineFolding::Counts walked;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') {
        // The bounds check comes first, so a CR in the last byte is counted as lone.
        if (i + 1 < s.size() && s[i + 1] == '\n') {
          ++walked.CrLf;
          // Steps over the LF of the pair, which would otherwise be counted again as a lone LF.
          ++i;
        } else {
          ++walked.Cr;
        }
      } else if (s[i] == '\n') {
        ++walked.Lf;
      }
    }
    ASSERT_EQ(NewlineFolding::Count(AsBytes(s), core::CodePage::Utf8), walked) << "round " << round;
  }
}

TEST(NewlineFolding, CountsBytesAndWideUnits) {
  using C = NewlineFolding::Counts;
  // The fields are in the order CrLf, Cr, Lf: one pair, lone CRs after c and d, and one lone LF
  // after b.
  EXPECT_EQ(NewlineFolding::Count(AsBytes("a\r\nb\nc\rd\r"), core::CodePage::Utf8), (C{1, 2, 1}));
  // The first CR is lone, the second pairs with the LF after it, and the last LF is lone.
  EXPECT_EQ(NewlineFolding::Count(AsBytes("\r\r\n\n"), core::CodePage::ShiftJis), (C{1, 1, 1}));
  EXPECT_EQ(NewlineFolding::Count(AsBytes(""), core::CodePage::Utf8), (C{0, 0, 0}));
  for (bool big : {false, true}) {
    const core::CodePage cp = big ? core::CodePage::Utf16Be : core::CodePage::Utf16Le;
    EXPECT_EQ(NewlineFolding::Count(AsBytes(Utf16("a\r\nb\nc\rd\r", big)), cp), (C{1, 2, 1})) << static_cast<int>(cp);
    // A 0A byte that is half of another unit is no line end.
    std::string wide = big ? std::string("\x0A\x41", 2) : std::string("\x41\x0A", 2);
    // Both byte orders spell the single unit 0x0A41, so a count that looked at bytes would wrongly
    // find an LF.
    EXPECT_EQ(NewlineFolding::Count(AsBytes(wide), cp), (C{0, 0, 0})) << static_cast<int>(cp);
  }
}

// The kinds compete by count. Three pairs against three LFs is a tie and gives CrLf, while two
// against three gives None. Five lone CRs win over four pairs and four LFs although they are fewer
// than half of the 13 line ends.
TEST(NewlineFolding, DecidesFromTheHead) {
  const auto& utf8 = TextEncoding::Utf8();
  struct Case {
    std::string sample;
    NewlineFold expected;
  } cases[] = {
      {Repeat("x\r\n", 3) + Repeat("y\n", 3), NewlineFold::CrLf},
      {Repeat("x\r\n", 2) + Repeat("y\n", 3), NewlineFold::None},
      {Repeat("x\r", 5) + Repeat("y\r\n", 4) + Repeat("z\n", 4), NewlineFold::Cr},
      {"", NewlineFold::None},
      {"no line end at all", NewlineFold::None},
      {"one\r", NewlineFold::Cr},  // a CR cut from its LF by the sample's end counts as lone
  };
  for (const auto& c : cases) EXPECT_EQ(NewlineFolding::Decide(utf8, AsBytes(c.sample)), c.expected) << c.sample;
  EXPECT_EQ(
      NewlineFolding::Decide(TextEncoding::ForCodePage(core::CodePage::Utf16Le), AsBytes(Utf16("a\r\nb\r\n", false))),
      NewlineFold::CrLf);
}

TEST(NewlineFolding, FoldsInPlace) {
  struct Case {
    std::string input;
    NewlineFold fold;
    std::string expected;
  } cases[] = {
      {"a\r\nb\r\n", NewlineFold::CrLf, "a\nb\n"},
      {"a\r\nb\rc\n", NewlineFold::CrLf, "a\nb\rc\n"},  // a lone CR survives CrLf
      {"a\r\nb\rc\n", NewlineFold::None, "a\nb\rc\n"},  // pairs fold under every mode
      {"a\rb\r\nc\r", NewlineFold::Cr, "a\nb\nc\n"},
      {"\r\r\n\r", NewlineFold::Cr, "\n\n\n"},
      {"\r", NewlineFold::None, "\r"},
      {"no ends", NewlineFold::Cr, "no ends"},
      {"", NewlineFold::Cr, ""},
  };
  for (const auto& c : cases) {
    std::string buffer = c.input;
    // Fold returns the new length, and the text can only shrink. Bytes of the buffer past n are
    // left over and not compared.
    size_t n = NewlineFolding::Fold({reinterpret_cast<std::byte*>(buffer.data()), buffer.size()}, c.fold);
    EXPECT_EQ(buffer.substr(0, n), c.expected) << c.input;
  }
}

TEST(NewlineFolding, UnfoldsBytesAndCharsAndRefusesShortDestinations) {
  const std::string text = "a\nbb\n\nc";
  struct Case {
    NewlineFold fold;
    std::string expected;
  } cases[] = {{NewlineFold::CrLf, "a\r\nbb\r\n\r\nc"}, {NewlineFold::Cr, "a\rbb\r\rc"}, {NewlineFold::None, text}};
  for (const auto& c : cases) {
    // The destination has exactly the expected size, so this also shows that no spare room is
    // demanded.
    std::string out(c.expected.size(), '?');
    size_t n = NewlineFolding::UnfoldBytes(AsBytes(text), {reinterpret_cast<std::byte*>(out.data()), out.size()},
                                           c.fold);
    EXPECT_EQ(out.substr(0, n), c.expected);
    // Widening char by char is correct here because the text is ASCII.
    std::u16string wide(text.begin(), text.end());
    std::u16string wide_out(c.expected.size(), u'?');
    n = NewlineFolding::Unfold(wide, wide_out, c.fold);
    EXPECT_EQ(wide_out.substr(0, n), std::u16string(c.expected.begin(), c.expected.end()));
  }
  // The text has 7 bytes and 3 LFs, so CrLf needs 10 and this buffer of 9 is one short.
  std::string small(text.size() + 2, '?');  // CrLf needs one more unit per LF (3 here)
  EXPECT_THROW(NewlineFolding::UnfoldBytes(AsBytes(text), {reinterpret_cast<std::byte*>(small.data()), small.size()},
                                           NewlineFold::CrLf),
               ArgumentError);
  // Even without any line end to widen, three units do not fit into two and must be refused.
  std::u16string tiny(2, u'?');
  EXPECT_THROW(NewlineFolding::Unfold(std::u16string(u"abc"), tiny, NewlineFold::None), ArgumentError);
}

}  // namespace
}  // namespace tarnik::qor
