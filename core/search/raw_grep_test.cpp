/*
 * Compares the block-wise grep with a slow reference that splits the whole text in memory and asks
 * the expression about one line after another. Grep and Reference return the same Outcome, so
 * results, line numbers, offsets and bytes are compared directly. Generated logs cover the broad
 * mix of patterns; handmade texts pin the edges, such as line ends, lines longer than a block,
 * wide encodings and the 64 KiB window. Other tests watch the read observer, the index marks, the
 * trace on stderr and the errors that must reach the caller.
 */
#include "core/search/raw_grep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/text/encoding_detector.h"
#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/search_service.h"
#include "core/text/sparse_line_index.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {
namespace {

// Small blocks make a megabyte of test data span many of them: every
// search the tests build with Opts reads in them.
constexpr int32_t kSmallBlock = 65'536;

// One emitted line with its bytes as they stand in the source, undecoded, so hits in UTF-16 or
// Shift_JIS are compared in their own encoding.
struct Hit {
  int64_t line;
  int64_t offset;
  std::string text;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  // Cut to 60 bytes because some tests emit lines of several hundred thousand, which would swamp a
  // failure message.
  return os << h.line << "@" << h.offset << ":" << h.text.substr(0, 60);
}

SearchOptions Opts(std::string pattern, bool regex, bool icase, std::optional<int32_t> max = std::nullopt) {
  SearchOptions o;
  o.Pattern = std::move(pattern);
  o.UseRegex = regex;
  o.IgnoreCase = icase;
  o.MaxHits = max;
  o.Settings.GrepBlock = kSmallBlock;
  return o;
}

struct Outcome {
  RawGrep::Result result;
  std::vector<Hit> hits;
};

// Runs one grep over a string held in memory and collects its hits. The run is synchronous, so the
// source, the scan and the sink can all live on this function's stack.
Outcome Grep(const std::string& data, int32_t start, const TextEncoding& enc, const SearchOptions& o,
             bool invert = false, RawGrep::ReadObserver observer = {}, RawGrepIndexMarks* marks = nullptr,
             const CancellationToken& cancel = {}) {
  MemoryByteSource source(data);
  Outcome out;
  RawGrep::Scan scan;
  scan.Source = &source;
  scan.Start = start;
  scan.Encoding = &enc;
  scan.Options = o;
  scan.Invert = invert;
  scan.Marks = marks;
  scan.Observer = observer;
  out.result = RawGrep::RunAsync(
      scan,
      HitSink([&](const LineHit& hit) {
        // Copies the bytes, so the hit does not depend on the searcher's buffer after the callback
        // returns.
        out.hits.push_back(
            {hit.Line, hit.Offset, std::string(reinterpret_cast<const char*>(hit.Text.data()), hit.Text.size())});
      }),
      cancel);
  return out;
}

// The plain reference: split at LF units, drop a CR before them, and ask the
// expression about each line (its first 64 KiB for expressions).
Outcome Reference(const std::string& data, int32_t start, const TextEncoding& enc, const SearchOptions& o,
                  bool invert = false) {
  Regex re = SearchService::BuildRegex(o);
  // Literal plans look at whole lines; the expression sees the first 64 KiB.
  PreparedSearch ps(o);
  auto plan = ps.For(enc);
  // The order of the checks matters: an empty pattern gets no literal plan, so back() is not
  // reached with an empty string. A literal that holds a line feed or ends with CR is treated like
  // an expression and sees only the head of the line.
  const bool whole_line = plan->IsLiteral() && plan->Literal().find('\n') == std::string::npos &&
                          plan->Literal().back() != '\r';
  const size_t unit = static_cast<size_t>(enc.UnitSize());
  const bool be = enc.CodePage() == CodePage::Utf16Be;
  // Reads a whole unit, so the caller must make sure that i + unit lies within the data. In UTF-16
  // both bytes count: 0A 4E is a letter, 0A 00 in little-endian order is a line feed.
  auto is_lf = [&](size_t i) {
    if (unit == 1) return data[i] == '\n';
    return be ? (data[i] == 0 && data[i + 1] == '\n') : (data[i] == '\n' && data[i + 1] == 0);
  };
  auto is_cr = [&](size_t i) {
    if (unit == 1) return data[i] == '\r';
    return be ? (data[i] == 0 && data[i + 1] == '\r') : (data[i] == '\r' && data[i + 1] == 0);
  };
  Outcome out;
  int64_t line = 0;
  size_t s = static_cast<size_t>(start);
  while (s < data.size()) {
    size_t e = s;
    while (e + unit <= data.size() && !is_lf(e)) e += unit;
    // No line end was found, so the last line runs to the end of the data. For "a\nb" the second
    // line starts at 2, the walk stops at 3 and the content is "b".
    if (e + unit > data.size()) e = data.size();
    size_t ce = e;
    // The bound keeps the check inside the line; an empty line would otherwise look at the unit
    // before its own start. For "a\r\nb" the line feed is at 2, the CR at 1 is dropped and the
    // content is "a".
    if (ce >= s + unit && is_cr(ce - unit)) ce -= unit;
    std::string content = data.substr(s, ce - s);
    std::string probe = whole_line ? content : content.substr(0, RawGrep::kMatchBytes);
    // UTF-8 goes to the expression as it is, even when ill-formed; other encodings are decoded
    // first. The probe is cut before decoding, so the window counts bytes of the source.
    bool m = re.IsMatch(enc.CodePage() == CodePage::Utf8 ? probe : enc.Decode(probe));
    if (m != invert) {
      out.hits.push_back({line, static_cast<int64_t>(s), content});
      // Checked right after a hit is added, so reaching the limit counts as truncated even when no
      // further line would match.
      if (static_cast<int64_t>(out.hits.size()) >= o.HitLimit()) {
        out.result = {static_cast<int64_t>(out.hits.size()), true};
        return out;
      }
    }
    ++line;
    // Steps over the line feed. If it was the last unit, s equals the size and the loop ends, so a
    // final line feed does not open one more empty line.
    s = e + unit;
  }
  out.result = {static_cast<int64_t>(out.hits.size()), false};
  return out;
}

// Builds at least target bytes of whole lines; the last one may run past the target. The same seed
// gives the same text.
std::string GenerateLog(uint32_t seed, size_t target, bool crlf) {
  std::mt19937 rng(seed);
  const char* words[] = {"ERROR", "error", "Error", "INFO", "warn", "ttl=9", "ttl=912345", "555-1234", "KELVIN",
                         "\xE2\x84\xAA" "elvin", "\xC5\xBF" "sh", "ssh", "日本語", "東京", "上", "ab", "abc", "a", "b",
                         "x", "foo", "bar", "baz", "\r", "\xFF", "\xE3\x81", " ", "=", "user=alice", "colour", "color",
                         "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "2024-05-17", "needle", "NeEdLe"};
  std::string out;
  while (out.size() < target) {
    // Zero to eight words a line, so empty lines occur.
    int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) {
      out += words[rng() % (sizeof words / sizeof *words)];
      if (rng() % 2) out += ' ';
    }
    // With crlf set, about two lines in three end with CR LF and the rest with a bare LF, so one
    // text mixes both. The word list holds a lone CR too, which can fall right before a line end.
    out += crlf && rng() % 3 ? "\r\n" : "\n";
  }
  return out;
}

// Chosen to reach the different plans: plain terms, expressions with a clue, and expressions the
// engine must judge alone. The anchored ^$ and the empty pattern also hit lines that hold no
// bytes.
const std::vector<std::pair<std::string, bool>>& Patterns() {
  static const std::vector<std::pair<std::string, bool>> p = {
      {"ERROR", false},         {"needle", false},      {"ssh", false},          {"Kelvin", false},
      {"日本語", false},        {"a b", false},         {"ttl=9[0-9]{5}", true}, {"\\d{3}-\\d{4}", true},
      {"colou?r", true},        {"[ab]x?", true},       {"(foo|bar)baz", true},  {"e\\b", true},
      {"^ab", true},            {"c$", true},           {"(?=abc)ab", true},     {"\\uFFFD", true},
      {"東京|日本", true},      {"^$", true},           {"x(?i)ab", true},       {"", false},
  };
  return p;
}

TEST(RawGrep, MatchesTheNaiveReferenceOnLfAndCrlf) {
  const auto& utf8 = TextEncoding::Utf8();
  for (bool crlf : {false, true}) {
    // 600,000 bytes are a little over nine blocks of 65,536, so many lines lie across a block
    // border.
    std::string data = GenerateLog(crlf ? 7 : 3, 600'000, crlf);
    for (const auto& [pattern, regex] : Patterns()) {
      for (bool icase : {false, true}) {
        for (bool invert : {false, true}) {
          SearchOptions o = Opts(pattern, regex, icase);
          SCOPED_TRACE(o.ToString() + (invert ? " invert" : "") + (crlf ? " crlf" : " lf"));
          Outcome got = Grep(data, 0, utf8, o, invert);
          Outcome want = Reference(data, 0, utf8, o, invert);
          ASSERT_EQ(got.result, want.result);
          ASSERT_EQ(got.hits, want.hits);
        }
      }
    }
  }
}

TEST(RawGrep, HitLimitStopsTheScanAndTheReading) {
  std::string data = GenerateLog(11, 400'000, false);
  const auto& utf8 = TextEncoding::Utf8();
  for (const auto& [pattern, regex] : Patterns()) {
    for (bool invert : {false, true}) {
      SearchOptions o = Opts(pattern, regex, false, 7);
      SCOPED_TRACE(o.ToString() + (invert ? " invert" : ""));
      int64_t seen = 0;
      Outcome got = Grep(data, 0, utf8, o, invert, [&](int64_t off, std::span<const std::byte> b) {
        // Keeps the furthest byte reported, since stretches may overlap and their sizes cannot
        // simply be added up.
        seen = std::max<int64_t>(seen, off + static_cast<int64_t>(b.size()));
      });
      Outcome want = Reference(data, 0, utf8, o, invert);
      ASSERT_EQ(got.result, want.result);
      ASSERT_EQ(got.hits, want.hits);
      // Only a truncated grep must stop early. The text is about six blocks long, so seven hits
      // found early leave its end unread; a pattern with fewer hits has to read everything.
      if (want.result.Truncated) {
        EXPECT_LT(seen, static_cast<int64_t>(data.size()));
      }
    }
  }
  // A limit of 1 answers (1, true) even when nothing else would match.
  Outcome one = Grep("x\nERROR\nplain\n", 0, utf8, Opts("ERROR", false, false, 1));
  EXPECT_EQ(one.result, (RawGrep::Result{1, true}));
  EXPECT_EQ(one.hits, (std::vector<Hit>{{1, 2, "ERROR"}}));
}

TEST(RawGrep, LineShapes) {
  const auto& utf8 = TextEncoding::Utf8();
  // Nothing after the start offset: nothing emitted.
  EXPECT_EQ(Grep("\xEF\xBB\xBF", 3, utf8, Opts("", false, false)).result, (RawGrep::Result{0, false}));
  EXPECT_EQ(Grep("", 0, utf8, Opts("a", true, false)).result, (RawGrep::Result{0, false}));
  // A byte-order mark: lines count from the start offset, offsets stay absolute.
  Outcome bom = Grep("\xEF\xBB\xBFone\ntwo\n", 3, utf8, Opts("two", false, false));
  EXPECT_EQ(bom.hits, (std::vector<Hit>{{1, 7, "two"}}));
  // The last line without LF is searched; CR LF loses its CR; a lone CR stays.
  Outcome shapes = Grep("abc\r\nx\ry\nlast abc", 0, utf8, Opts("abc|\\r", true, false));
  // The first line takes five bytes with its CR LF and the second four, which gives the offsets 5
  // and 9. The second line is hit by its inner CR alone.
  EXPECT_EQ(shapes.hits, (std::vector<Hit>{{0, 0, "abc"}, {1, 5, "x\ry"}, {2, 9, "last abc"}}));
  Outcome empty_lines = Grep("\n\n\r\nz\n", 0, utf8, Opts("^$", true, false));
  // The third line holds nothing but the CR of its line end, so it counts as empty. The z line at
  // offset 4 does not match.
  EXPECT_EQ(empty_lines.hits, (std::vector<Hit>{{0, 0, ""}, {1, 1, ""}, {2, 2, ""}}));
}

TEST(RawGrep, PlainPatternsThatCannotLieWithinALine) {
  const auto& utf8 = TextEncoding::Utf8();
  // A line feed in a plain pattern: raw bytes hold it, no line does.
  EXPECT_TRUE(Grep("a\nb\nab\n", 0, utf8, Opts("a\nb", false, false)).hits.empty());
  // Ignoring case leads to a folded literal, so the line feed has to be refused on that road as
  // well.
  EXPECT_TRUE(Grep("a\nb\nab\n", 0, utf8, Opts("A\nB", false, true)).hits.empty());
  // Ending with CR: the CR of a CR LF line end is not part of the line, an
  // inner one is.
  Outcome cr = Grep("xa\r\nxa\ry\n", 0, utf8, Opts("a\r", false, false));
  // The first line takes four bytes with its CR LF and reads as "xa", which lacks the CR. In the
  // second the CR stands before y and belongs to the line.
  EXPECT_EQ(cr.hits, (std::vector<Hit>{{1, 4, "xa\ry"}}));
  Outcome cri = Grep("xA\r\nxA\ry\n", 0, utf8, Opts("a\r", false, true));
  EXPECT_EQ(cri.hits, (std::vector<Hit>{{1, 4, "xA\ry"}}));
}

TEST(RawGrep, Utf16TextsSplitAtTheirOwnLineEnds) {
  // "上" is 0A 4E in UTF-16LE: a byte-wise LF split would cut it.
  std::vector<std::string> lines = {"上の行", "ERROR 上", "plain", "", "日本語 error", "ਊ last"};
  // Both byte orders are needed, because the stray 0A comes first in one and second in the other.
  // The last line starts with U+0A0A, whose two bytes are both 0A, so a search for single bytes
  // would find two false line ends there.
  for (CodePage cp : {CodePage::Utf16Le, CodePage::Utf16Be}) {
    const auto& enc = TextEncoding::ForCodePage(cp);
    std::string data = cp == CodePage::Utf16Le ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (size_t k = 0; k < lines.size(); ++k) {
      data += enc.Encode(lines[k]);
      // Even lines end with LF and odd ones with CR LF, both encoded as full units. The last line
      // gets no line end.
      if (k + 1 < lines.size()) data += enc.Encode(k % 2 ? "\r\n" : "\n");
    }
    for (const auto& [pattern, regex] : Patterns()) {
      for (bool icase : {false, true}) {
        for (bool invert : {false, true}) {
          SearchOptions o = Opts(pattern, regex, icase);
          SCOPED_TRACE(o.ToString() + " cp " + std::to_string(static_cast<int>(cp)));
          // The start of 2 skips the byte-order mark, so offsets stay absolute while lines count
          // from 0 after it.
          Outcome got = Grep(data, 2, enc, o, invert);
          Outcome want = Reference(data, 2, enc, o, invert);
          ASSERT_EQ(got.result, want.result);
          ASSERT_EQ(got.hits, want.hits);
        }
      }
    }
    Outcome top = Grep(data, 2, enc, Opts("上", true, false));
    ASSERT_EQ(top.hits.size(), 2u);
    EXPECT_EQ(enc.Decode(top.hits[1].text), "ERROR 上");
    EXPECT_EQ(top.hits[1].line, 1);
  }
  // Lines longer than a block in UTF-16 too.
  const auto& le = TextEncoding::ForCodePage(CodePage::Utf16Le);
  // The 40,000 leading letters take 80,000 bytes in UTF-16, which puts "needle" past the 65,536
  // bytes that the expression sees.
  std::string long_line = std::string(40'000, 'x') + "needle" + std::string(40'000, 'y');
  std::string data = le.Encode("a\n" + long_line + "\r\nneedle\n");
  Outcome got = Grep(data, 0, le, Opts("needle", false, false));
  Outcome want = Reference(data, 0, le, Opts("needle", false, false));
  EXPECT_EQ(got.hits, want.hits);
  EXPECT_EQ(got.hits.size(), 1u);  // the long line's match lies past the first 64 KiB
  Outcome early = Grep(le.Encode("a\nneedle" + long_line + "\nb"), 0, le, Opts("needle", false, false));
  ASSERT_EQ(early.hits.size(), 1u);
  EXPECT_EQ(early.hits[0].line, 1);
  // Only the head is matched, yet the whole line is emitted: 80,012 letters at two bytes each make
  // 160,024 bytes.
  EXPECT_EQ(early.hits[0].text.size(), (6 + long_line.size()) * 2);
}

TEST(RawGrep, LongLines) {
  const auto& utf8 = TextEncoding::Utf8();
  const int64_t block = kSmallBlock;
  const std::string filler(static_cast<size_t>(3 * block), 'x');
  // A literal anywhere in a long line, also across the end of the first block.
  for (int64_t at : {int64_t{5}, block - 3, block - 1, 2 * block + 7, 3 * block - 6}) {
    std::string line = filler;
    // Six bytes replace six, so the line keeps its 196,608 bytes. At block - 3 the word lies half
    // on each side of the line's 64 KiB mark, at block - 1 only its N comes before it, and at 3 *
    // block - 6 it is the very end of the line.
    line.replace(static_cast<size_t>(at), 6, "NEEDLE");
    // Five lines: 1, 2 and 3 hold the word and 0 and 4 do not, so the plain grep has three hits
    // and the inverted one two.
    std::string data = "first\n" + line + "\r\nsecond NEEDLE\nNEEDLE " + line + "\nlast";
    for (bool icase : {false, true}) {
      SearchOptions o = Opts(icase ? "needle" : "NEEDLE", false, icase);
      SCOPED_TRACE(std::to_string(at) + (icase ? " icase" : ""));
      int64_t covered = 0;
      int64_t last_offset = -1;
      Outcome got = Grep(data, 0, utf8, o, false, [&](int64_t off, std::span<const std::byte> b) {
        // Offsets may repeat ground but must not go back. Together with the check for gaps and the
        // final total, this shows that a consumer who skips what it already has receives the whole
        // text.
        EXPECT_GE(off, last_offset);
        EXPECT_LE(off, covered);  // no gap
        last_offset = off;
        covered = std::max<int64_t>(covered, off + static_cast<int64_t>(b.size()));
      });
      EXPECT_EQ(covered, static_cast<int64_t>(data.size()));
      ASSERT_EQ(got.hits.size(), 3u);
      EXPECT_EQ(got.hits[0], (Hit{1, 6, line}));
      EXPECT_EQ(got.hits[1].line, 2);
      EXPECT_EQ(got.hits[2].line, 3);
      EXPECT_EQ(got.hits[2].text, "NEEDLE " + line);
      Outcome inverted = Grep(data, 0, utf8, o, true);
      ASSERT_EQ(inverted.hits.size(), 2u);
      // "last" ends the data without a line feed, so it starts four bytes before the end.
      EXPECT_EQ(inverted.hits[1], (Hit{4, static_cast<int64_t>(data.size()) - 4, "last"}));
    }
  }
  // An expression sees only the first 64 KiB of a line.
  std::string late = std::string(100'000, 'y');
  // The match in this line starts at 70,000, past the window of 65,536, so the expression misses
  // it. The copy below gets a second match at 1,000 and is the only line hit; the third line has
  // its match after 196,608 letters and is missed too.
  late.replace(70'000, 3, "abc");
  std::string early = late;
  early.replace(1'000, 3, "abd");
  std::string data = late + "\n" + early + "\n" + filler + "abd\n";
  Outcome got = Grep(data, 0, utf8, Opts("ab[cd]", true, false));
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].line, 1);
  EXPECT_EQ(got.hits[0].text, early);
  EXPECT_EQ(got.hits, Reference(data, 0, utf8, Opts("ab[cd]", true, false)).hits);
  Outcome inv = Grep(data, 0, utf8, Opts("ab[cd]", true, false), true);
  EXPECT_EQ(inv.hits, Reference(data, 0, utf8, Opts("ab[cd]", true, false), true).hits);
  // A long last line without LF.
  Outcome tail = Grep("a\n" + filler + "Z", 0, utf8, Opts("Z", false, false));
  // A plain term is searched in the whole line, so the Z at the far end is found even without a
  // closing line feed.
  ASSERT_EQ(tail.hits.size(), 1u);
  EXPECT_EQ(tail.hits[0].line, 1);
}

// The expression sees a line's first 64 KiB; every line longer than that
// which it was asked about is counted, whether the match was missed or not.
// Lines whose clue is nowhere are not asked about, except a line longer
// than a block, whose head alone stands for it.
TEST(RawGrep, LinesTestedOnTheirHeadOnlyAreCounted) {
  // Some cases below need a line that is longer than the window and a block at once, which holds
  // only while the two sizes are equal.
  ASSERT_EQ(kSmallBlock, RawGrep::kMatchBytes);
  const auto y = [](size_t n) { return std::string(n, 'y'); };
  const SearchOptions clue = Opts("ab[cd]", true, false);     // a literal prefilter
  const SearchOptions bare = Opts("(?i)ab[cd]", true, false); // the expression alone
  const SearchOptions literal = Opts("abc", false, false);
  // The lengths sit right at the border. 65,533 letters and "abc" make 65,536 bytes, exactly the
  // window, and nothing is counted. With 65,534 letters the line has 65,537 bytes and is counted;
  // its head ends in "ab", so ab[cd] does not match there and the line becomes a hit only when
  // inverted.
  struct Case {
    const char* name;
    std::string data;
    SearchOptions options;
    bool invert;
    int64_t head_only;
    std::vector<int64_t> lines;
  } cases[] = {
      {"exactly the window, CR after it", "abc" + y(65'533) + "\r\nshort abc\n", clue, false, 0, {0, 1}},
      {"the window and a CR, second line", "x\n" + y(65'533) + "abc\r\n", clue, false, 0, {1}},
      {"one byte past the window", y(65'534) + "abc\nx\n", clue, false, 1, {}},
      {"one byte past, inverted", y(65'534) + "abc\nx\n", clue, true, 1, {0, 1}},
      {"clue at the end of a long line", "short abc\n" + y(69'997) + "abc\n", clue, false, 1, {0}},
      {"long line without the clue", y(70'000) + "\nshort abc\n", clue, false, 1, {1}},
      {"expression alone", y(70'000) + "\n" + y(69'997) + "abc\nabd\n", bare, false, 2, {2}},
      {"expression alone, inverted", y(70'000) + "\n" + y(69'997) + "abc\nabd\n", bare, true, 2, {0, 1}},
      {"a literal searches the whole line", "short abc\n" + y(69'997) + "abc\n", literal, false, 0, {0, 1}},
      {"short lines", "abc\nabd\nx\n", clue, false, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Grep(c.data, 0, TextEncoding::Utf8(), c.options, c.invert);
    EXPECT_EQ(got.result.HeadOnlyLines, c.head_only);
    std::vector<int64_t> lines;
    for (const Hit& h : got.hits) lines.push_back(h.line);
    EXPECT_EQ(lines, c.lines);
  }
  // Wide text: the window is counted in bytes.
  const TextEncoding& utf16 = TextEncoding::ForCodePage(CodePage::Utf16Le);
  // 40,003 letters are fewer than 65,536, but at two bytes each they take 80,006. The line is
  // therefore counted, its match is missed, and only the short second line is hit.
  const std::string wide = utf16.Encode(y(40'000) + "abc\nabc\n");
  const Outcome got = Grep(wide, 0, utf16, bare);
  EXPECT_EQ(got.result.HeadOnlyLines, 1);
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].line, 1);
}

TEST(RawGrep, IndexMarksMatchTheLineIndex) {
  std::string data = GenerateLog(5, 300'000, true);
  // Adds a line of more than three blocks and a last line without a line feed, so the marks must
  // also hold when a line is read by the long-line path.
  data += std::string(200'000, 'L') + "\n" + "tail";
  for (int32_t block_lines : {1, 7, 256}) {
    RawGrepIndexMarks marks;
    marks.BlockLines = block_lines;
    // The term occurs nowhere and no limit is set, so the grep emits nothing and reads to the end,
    // as complete marks require.
    Grep(data, 0, TextEncoding::Utf8(), Opts("never-there", false, false), false, {}, &marks);
    MemoryByteSource source(data);
    // Builds the index from the same bytes without a grep. Both must place a checkpoint after the
    // same number of lines, whether that is every line, every 7 or every 256.
    auto index = SparseLineIndex::Build(source, 0, NewlineStyle::CrLf, block_lines, {}, {});
    ASSERT_EQ(static_cast<int32_t>(marks.Checkpoints.size()), index->CheckpointCount());
    for (int32_t k = 0; k < index->CheckpointCount(); ++k) ASSERT_EQ(marks.Checkpoints[k], index->CheckpointAt(k));
    // The data ends with "tail", so its last line is open.
    EXPECT_FALSE(marks.EndsWithSeparator);
    EXPECT_EQ(marks.BytesCovered, static_cast<int64_t>(data.size()));
  }
}

TEST(RawGrep, CatastrophicPatternTimesOut) {
  // The nested repeats can divide 40 letters in a huge number of ways, and the closing exclamation
  // mark makes each of them fail, so the engine would backtrack far beyond the 100 ms allowed. The
  // error must pass through the grep to the caller.
  SearchOptions o = Opts("^(a+)+$", true, false);
  o.Settings.RegexTimeout = std::chrono::milliseconds(100);
  std::string data = "ok\n" + std::string(40, 'a') + "!\n";
  EXPECT_THROW(Grep(data, 0, TextEncoding::Utf8(), o), PatternTimeoutError);
}

TEST(RawGrep, CancellationAndReadErrorsPropagate) {
  CancellationSource cancel;
  // Cancelled before the grep starts, so even a text of four bytes must raise instead of returning
  // its hit.
  cancel.Cancel();
  EXPECT_THROW(Grep("a\nb\n", 0, TextEncoding::Utf8(), Opts("a", false, false), false, {}, nullptr, cancel.Token()),
               CancelledError);
  class Failing : public IByteSource {
   public:
    // A length of 1 MiB makes the grep ask for bytes; with a length of 0 it would have no reason
    // to read, and the error could not show.
    int64_t Length() const override { return 1 << 20; }
    int32_t Read(int64_t, std::span<std::byte>) override { throw IoError("disk gone"); }
  } failing;
  RawGrep::Scan scan;
  scan.Source = &failing;
  scan.Encoding = &TextEncoding::Utf8();
  scan.Options = Opts("a", false, false);
  EXPECT_THROW(RawGrep::RunAsync(scan, HitSink([](const LineHit&) {}), {}), IoError);
}

TEST(RawGrep, SharedPreparedSearchAndOtherEncodings) {
  auto options = Opts("caf\xC3\xA9|na\xC3\xAFve", true, false);
  // Made from the same options that the scan carries. The grep takes the shared search as it is
  // and does not build one from scan.Options.
  auto shared = std::make_shared<PreparedSearch>(options);
  const auto& latin1 = TextEncoding::ForCodePage(CodePage::Latin1);
  // The pattern is written in UTF-8 while the text holds é and ï as single Latin-1 bytes, so a hit
  // shows that the two are brought to the same form before they are compared.
  std::string data = "un caf\xE9\nrien\nna\xEFve\n";
  MemoryByteSource source(data);
  std::vector<int64_t> lines;
  RawGrep::Scan scan;
  scan.Source = &source;
  scan.Encoding = &latin1;
  scan.Options = options;
  scan.Shared = shared;
  auto r = RawGrep::RunAsync(
      scan, HitSink([&](const LineHit& hit) { lines.push_back(hit.Line); }), {});
  // The comparison covers HeadOnlyLines too, which stays 0 because no line is long.
  EXPECT_EQ(r, (RawGrep::Result{2, false}));
  EXPECT_EQ(lines, (std::vector<int64_t>{0, 2}));
  // Shift_JIS: decoded and matched line by line.
  const auto& sjis = TextEncoding::ForCodePage(CodePage::ShiftJis);
  std::string text = sjis.Encode("一行目\n東京の上\n三行目\n");
  auto o = Opts("東京", false, false);
  EXPECT_EQ(Grep(text, 0, sjis, o).hits, Reference(text, 0, sjis, o).hits);
  EXPECT_EQ(Grep(text, 0, sjis, o).hits.size(), 1u);
}

TEST(RawGrep, ShortClueIsDroppedWhenItHitsTooManyLines) {
  std::string data;
  // Every second line holds an "a", so the clue sends half of the lines to the expression and
  // saves little. 65,000 pairs of 7 and 9 bytes make 1,040,000 bytes, nearly sixteen blocks, which
  // is room enough to notice this and change course.
  for (int i = 0; i < 130'000; ++i) data += (i % 2 ? "a line\n" : "the rest\n");
  const auto traced = [](std::string pattern) {
    SearchOptions o = Opts(std::move(pattern), true, false);
    o.Settings.Trace = true;
    return o;
  };
  // The trace is written to stderr by the grep itself, so the capture has to start before the run.
  testing::internal::CaptureStderr();
  Outcome got = Grep(data, 0, TextEncoding::Utf8(), traced("[ab]\\d"));
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.hits.empty());
  // rfind with position 0 tests for a prefix. The arrow in the label shows that the scan began
  // with the clue and went over to asking about each line.
  EXPECT_EQ(trace.rfind("zk_trace: clue=short-clue→every-line:\"a\" anchors='a'@0,'a'@0 anchor_hits=", 0), 0u)
      << trace;
  EXPECT_NE(trace.find(" t_read="), std::string::npos);
  EXPECT_NE(trace.find(" regex_mode=interpreted\n"), std::string::npos);
  EXPECT_NE(trace.find(" bytes=" + std::to_string(data.size()) + " block="), std::string::npos);
  // A clue that pays stays.
  testing::internal::CaptureStderr();
  Grep(data + "zqx\n", 0, TextEncoding::Utf8(), traced("z.x"));
  trace = testing::internal::GetCapturedStderr();
  // The z occurs only in the added last line, so the clue rules out all the others and is kept to
  // the end; the label has no arrow.
  EXPECT_EQ(trace.rfind("zk_trace: clue=short-clue:\"z\"", 0), 0u) << trace;
  EXPECT_NE(trace.find(" match_lines=1 "), std::string::npos) << trace;
}

TEST(RawGrep, BlockSizeSetting) {
  struct Case {
    const char* value;
    int32_t want;
  } cases[] = {
      {"1K", 65'536},        {"128M", 67'108'864}, {"3000M", 67'108'864}, {"0", 4'194'304},
      {"-5", 4'194'304},     {"abc", 4'194'304},   {"", 4'194'304},       {"100000", 100'000},
      {" 256k", 262'144},    {"+2m", 2'097'152},   {"99999999999", 4'194'304},
  };
  // "1K" is 1,024 and is raised to 64 KiB, while "128M" and "3000M" are cut to 64 MiB. "100000"
  // lies within the range and stays as it is. " 256k" and "+2m" show that a leading space, a plus
  // sign and small letters are accepted, giving 256 * 1,024 = 262,144 and 2 * 1,048,576 =
  // 2,097,152. Zero, negative, wordy and overlong numbers give the 4 MiB default instead of being
  // clamped.
  for (const auto& c : cases) EXPECT_EQ(RawGrep::ParseBlockSize(c.value), c.want) << c.value;
  EXPECT_EQ(RawGrep::ParseBlockSize(nullptr), 4'194'304);
}

}  // namespace
}  // namespace tarnik::core
