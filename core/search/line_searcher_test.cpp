/*
 * Exercises LineSearcher over texts held in memory, along with the literal choice of LineReads and
 * the trace line of RawGrep. Most tests build a Fixture, whose scan points at its own source,
 * search and cancel token, adjust that scan, then Run it into a Collect that gathers the hits for
 * comparison. Adjustments have to come before Run, which builds a new searcher from the scan on
 * each call. Two tests drive a LineSearcher directly instead, one to push regions and one to
 * supply line verdicts.
 */
#include "core/search/line_searcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/search/raw_grep.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {
namespace {

// Line numbers count from 0 and the offset is the byte where the line begins, not where the match
// does. A false `complete` marks text that is only the head of its line.
struct Seen {
  int64_t line;
  int64_t offset;
  std::string text;
  bool complete;
  bool operator==(const Seen&) const = default;
};

// Cuts the text to 30 characters, so a failure on the line of over 3 MiB stays readable. Equality
// still compares the whole text, so two unequal values can print alike.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.line << "@" << s.offset << ":" << s.text.substr(0, 30) << (s.complete ? "" : "…");
}

// A sink the searcher calls directly: what every driver's sink is.
struct Collect {
  std::vector<Seen> hits;
  void Hit(const LineHit& hit) {
    hits.push_back({hit.Line, hit.Offset,
                    std::string(reinterpret_cast<const char*>(hit.Text.data()), hit.Text.size()), hit.Complete});
  }
};

// The grep tests of this binary read along in small blocks.
constexpr int32_t kSmallBlock = 65'536;

// Members are initialized in the order they are declared, so `bytes` has to stay ahead of
// `source`, which is built from it. The scan keeps pointers to sibling members; a copied or moved
// Fixture would still point into the old one.
struct Fixture {
  explicit Fixture(std::string text, SearchOptions options) : bytes(std::move(text)), source(bytes), search(options) {
    scan.BlockBytes = kSmallBlock;
    scan.Source = &source;
    scan.Encoding = &TextEncoding::Utf8();
    scan.Search = &search;
    scan.Cancel = &cancel;
  }
  LineSearchResult Run(Collect& sink) {
    LineSearcher<Collect> searcher(scan, sink);
    const BlockRange whole{0, static_cast<int64_t>(bytes.size()), 0, -1};
    return searcher.Run(std::span<const BlockRange>(&whole, 1));
  }
  std::string bytes;
  MemoryByteSource source;
  PreparedSearch search;
  CancellationToken cancel;
  LineScan scan;
};

TEST(LineSearcher, ReportsEveryHitLineWithItsNumberOffsetAndTextWithoutLineEnd) {
  for (ScanRoad road : {ScanRoad::Later, ScanRoad::ReadAlong}) {
    Fixture f("one ERROR\r\ntwo\n\nthree ERROR\nERROR last", {"ERROR", false, false, {}});
    f.scan.Road = road;
    Collect sink;
    const LineSearchResult result = f.Run(sink);
    EXPECT_EQ(sink.hits, (std::vector<Seen>{{0, 0, "one ERROR", true}, {3, 16, "three ERROR", true},
                                            {4, 28, "ERROR last", true}}));
    EXPECT_EQ(result.Hits, 3);
    EXPECT_FALSE(result.Stopped);
  }
}

TEST(LineSearcher, LinesAreNumberedOnlyWhenAsked) {
  Fixture f("a\nb x\nc x\n", {"x", false, false, {}});
  f.scan.CountLines = false;
  Collect sink;
  f.Run(sink);
  EXPECT_EQ(sink.hits, (std::vector<Seen>{{0, 2, "b x", true}, {0, 6, "c x", true}}));
}

TEST(LineSearcher, SkippedLinesNeitherReachTheSinkNorCountAgainstTheLimit) {
  Fixture f("x0\nx1\nx2\nx3\nx4\n", {"x", false, false, 2});
  f.scan.Skip = [](int64_t line) { return line % 2 == 1; };
  Collect sink;
  const LineSearchResult result = f.Run(sink);
  // The later road's limit counts one hit past N: lines 0, 2 and 4.
  EXPECT_EQ(sink.hits.size(), 3u);
  EXPECT_EQ(sink.hits[2].line, 4);
  EXPECT_TRUE(result.Stopped);
}

TEST(LineSearcher, TheTwoRoadsStopAtTheirOwnLimits) {
  const std::string text = "x\nx\nx\nx\nx\n";
  Fixture later(text, {"x", false, false, 2});
  Collect later_sink;
  EXPECT_TRUE(later.Run(later_sink).Stopped);
  EXPECT_EQ(later_sink.hits.size(), 3u);
  Fixture first(text, {"x", false, false, 2});
  first.scan.Road = ScanRoad::ReadAlong;
  Collect first_sink;
  EXPECT_TRUE(first.Run(first_sink).Stopped);
  EXPECT_EQ(first_sink.hits.size(), 2u);
  // A shared limit already reached stops a scan before it reads.
  HitLimit shared(1);
  shared.Add(2);
  Fixture stopped(text, {"x", false, false, 1});
  stopped.scan.Limit = &shared;
  Collect none;
  EXPECT_TRUE(stopped.Run(none).Stopped);
  EXPECT_TRUE(none.hits.empty());
}

TEST(LineSearcher, PushedRegionsAreSearchedAndNumberedFromTheirStart) {
  Fixture f("", {"ERR(OR)?", true, false, {}});
  Collect sink;
  LineSearcher<Collect> searcher(f.scan, sink);
  searcher.StartAt(100, 7);
  const std::string first = "ok\nERR 1\n";
  const std::string second = "fine\nERROR 2";
  searcher.Push(std::as_bytes(std::span(first.data(), first.size())), 100);
  searcher.Push(std::as_bytes(std::span(second.data(), second.size())), 109);
  EXPECT_EQ(sink.hits, (std::vector<Seen>{{8, 103, "ERR 1", true}, {10, 114, "ERROR 2", true}}));
}

// A line shape decides some lines without a test.
struct FakeShapes {
  std::vector<LineVerdict> verdicts;
  int32_t started = -1;
  void StartBlock(int32_t block) { started = block; }
  int64_t BlockLines() const { return static_cast<int64_t>(verdicts.size()); }
  LineVerdict VerdictAt(int64_t k) const { return verdicts[static_cast<size_t>(k)]; }
  // Steps over n line feeds from p and returns the position after the last one. With fewer than n
  // left it returns -1, and `count` holds how many were found. For "a\nb\n" from 0, n = 1 gives 2,
  // while n = 3 gives -1 with a count of 2.
  static int64_t SkipLines(std::span<const std::byte> bytes, int64_t length, int64_t p, int64_t n, int64_t& count) {
    count = 0;
    while (count < n) {
      const void* hit = p < length ? std::memchr(bytes.data() + p, '\n', static_cast<size_t>(length - p)) : nullptr;
      if (!hit) return -1;
      ++count;
      p = static_cast<const std::byte*>(hit) - bytes.data() + 1;
    }
    return p;
  }
};

TEST(LineSearcher, LineShapesDecideTheirLinesAndTheRestAreTested) {
  Fixture f("x a\nx b\nno\nx d\n", {"x", false, false, {}});
  FakeShapes shapes{{LineVerdict::Match, LineVerdict::NoMatch, LineVerdict::Match, LineVerdict::Undecided}};
  Collect sink;
  LineSearcher<Collect, FakeShapes> searcher(f.scan, sink, &shapes);
  const BlockRange block{0, static_cast<int64_t>(f.bytes.size()), 0, 5};
  searcher.Run(std::span<const BlockRange>(&block, 1));
  EXPECT_EQ(shapes.started, 5);
  // Line 2 is taken on its shape's word, line 1 left out on it.
  EXPECT_EQ(sink.hits, (std::vector<Seen>{{0, 0, "x a", true}, {2, 8, "no", true}, {3, 11, "x d", true}}));
}

TEST(LineSearcher, ALongLineIsReportedWholeReadingAlongAndAsItsHeadLater) {
  // The line is 3,145,734 bytes long, far more than the 65,536 of a block, so it cannot fit in
  // one. The hit after it checks that number and offset stay right once the long line is passed.
  const std::string line = "ERROR " + std::string(3 << 20, 'z');
  const std::string text = "a\n" + line + "\nb ERROR\n";
  for (ScanRoad road : {ScanRoad::Later, ScanRoad::ReadAlong}) {
    Fixture f(text, {"ERROR", false, false, {}});
    f.scan.Road = road;
    Collect sink;
    f.Run(sink);
    ASSERT_EQ(sink.hits.size(), 2u);
    EXPECT_EQ(sink.hits[0].line, 1);
    EXPECT_EQ(sink.hits[0].offset, 2);
    EXPECT_EQ(sink.hits[0].complete, road == ScanRoad::ReadAlong);
    if (road == ScanRoad::ReadAlong) {
      EXPECT_EQ(sink.hits[0].text, line);
    } else {
      EXPECT_TRUE(line.starts_with(sink.hits[0].text));
    }
    EXPECT_EQ(sink.hits[1], (Seen{2, static_cast<int64_t>(2 + line.size() + 1), "b ERROR", true}));
  }
}

TEST(LineSearcher, LiteralsThatCouldCrossALineEndAreLeftToTheExpression) {
  struct Case {
    std::string pattern;
    LineSeparator separator;
    bool literal;
  };
  const LineSeparator lf{};
  const LineSeparator cr{13, 1, 0};
  const LineSeparator utf16{10, 2, 0};
  // A literal holding the separator itself is refused, and so is one with a CR when lines end in
  // LF, as that CR may belong to the line end. With CR as separator, LF is an ordinary byte and
  // "a\nb" qualifies. A separator unit of two bytes rules out even "ERROR".
  const std::vector<Case> cases = {
      {"ERROR", lf, true},  {"a\nb", lf, false}, {"ab\r", lf, false}, {"a\nb", cr, true},
      {"a\rb", cr, false},  {"ERROR", utf16, false},
  };
  for (const Case& c : cases) {
    PreparedSearch search(SearchOptions{c.pattern, false, false, {}});
    EXPECT_EQ(LineReads::ScansAsLiteral(*search.For(TextEncoding::Utf8()), c.separator), c.literal) << c.pattern;
  }
  // A folded literal is a literal; an expression is not.
  PreparedSearch folded(SearchOptions{"error", false, true, {}});
  EXPECT_TRUE(LineReads::ScansAsLiteral(*folded.For(TextEncoding::Utf8()), lf));
  PreparedSearch expression(SearchOptions{"ERROR", true, false, {}});
  EXPECT_FALSE(LineReads::ScansAsLiteral(*expression.For(TextEncoding::Utf8()), lf));
}

TEST(LineSearcher, ATracedFirstSearchPrintsOneMeasurementLine) {
  const std::string text = "a ERROR\nb\nc ERROR\n";
  MemoryByteSource source(text);
  RawGrep::Scan scan;
  scan.Source = &source;
  scan.Encoding = &TextEncoding::Utf8();
  scan.Options = SearchOptions{"ERROR", false, false, {}};
  scan.Options.Settings.GrepBlock = kSmallBlock;
  scan.Options.Settings.Trace = true;
  testing::internal::CaptureStderr();
  RawGrep::RunAsync(scan, HitSink([](const LineHit&) {}), {});
  const std::string printed = testing::internal::GetCapturedStderr();
  // regex_match has to cover the whole captured output, so a second line or any extra text fails
  // the test. Timings and anchor positions vary and are matched by shape; bytes=18 is the length
  // of the text, 8 + 2 + 8.
  const std::regex shape(
      "zk_trace: clue=literal:\"ERROR\" anchors='.'@\\d,'.'@\\d anchor_hits=\\d+ clue_lines=2 match_lines=2 "
      "t_read=\\d+\\.\\d{3} t_find=\\d+\\.\\d{3} t_count=\\d+\\.\\d{3} t_decode=\\d+\\.\\d{3} t_regex=\\d+\\.\\d{3} "
      "t_emit=\\d+\\.\\d{3} t_total=\\d+\\.\\d{3} bytes=18 block=64K count=on regex_mode=-\n");
  EXPECT_TRUE(std::regex_match(printed, shape)) << printed;
}

}  // namespace
}  // namespace tarnik::core
