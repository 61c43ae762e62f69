// The two drivers of the line searcher against each other: the first
// search's read-along grep and the engine's sharded later scan must find the
// same hit lines, with the same numbers and texts, over the same text.
#include "engine/range_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/search/raw_grep.h"
#include "core/text/text_encoding.h"
#include "engine/engine_test_support.h"
#include "engine/parallel_search_service.h"

namespace tarnik::qor {
namespace {

using core::CodePage;
using core::SearchOptions;
using core::TextEncoding;

// Small read blocks make the read-along road meet long lines at 64 KiB, the
// later road at 1 MiB.
constexpr int32_t kSmallBlock = 65'536;

struct Hit {
  int64_t line;
  int64_t offset;
  std::string text;  // decoded; empty when the later road kept no text
  bool operator==(const Hit&) const = default;
};

struct Roads {
  std::vector<Hit> first;   // the read-along grep
  std::vector<Hit> later;   // the sharded scan
  bool first_truncated = false;
  bool later_truncated = false;
  int64_t first_head_only = 0;
  int64_t later_head_only = 0;
  bool later_texts = false;
};

// Line numbers of a text as a container's index would give them: the
// separator units before the offset.
LineOf LinesOf(const std::string& bytes, int32_t start, const core::LineSeparator& separator) {
  return [&bytes, start, separator](int64_t offset) {
    const auto all = std::as_bytes(std::span(bytes.data(), bytes.size()));
    return separator.CountSeparators(all.subspan(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
  };
}

Roads RunRoads(const std::string& bytes, int32_t start, const TextEncoding& encoding, const SearchOptions& options,
          bool invert) {
  Roads roads;
  core::MemoryByteSource source(bytes);
  core::RawGrep::Scan scan;
  scan.Source = &source;
  scan.Start = start;
  scan.Encoding = &encoding;
  scan.Options = options;
  scan.Options.Settings.GrepBlock = kSmallBlock;
  scan.Invert = invert;
  const core::RawGrep::Result first = core::RawGrep::RunAsync(
      scan,
      core::HitSink([&](const core::LineHit& hit) {
        EXPECT_TRUE(hit.Complete);
        roads.first.push_back({hit.Line, hit.Offset, encoding.Decode(hit.Text)});
      }),
      {});
  roads.first_truncated = first.Truncated;
  roads.first_head_only = first.HeadOnlyLines;

  const core::LineSeparator separator = ParallelSearchService::SeparatorOf(source, encoding);
  // One shard when only the first hits in file order count, as callers do.
  const int32_t shards = options.MaxHits ? 1 : 3;
  const ScanHits later = ParallelSearchService::ScanAsync({.Source = source,
                                                           .Start = start,
                                                           .Encoding = encoding,
                                                           .Options = options,
                                                           .Shards = shards,
                                                           .Lines = LinesOf(bytes, start, separator),
                                                           .Invert = invert},
                                                          int64_t{1} << 30);
  roads.later_truncated = later.Truncated;
  roads.later_head_only = later.HeadOnlyLines;
  roads.later_texts = later.Texts.has_value();
  for (size_t i = 0; i < later.Offsets.size(); ++i)
    roads.later.push_back({later.Lines[i], later.Offsets[i], later.Texts ? (*later.Texts)[i] : std::string()});
  return roads;
}

struct Text {
  const char* name;
  std::string utf8;  // the text as written, before encoding
  CodePage code_page;
  bool bom;
  // Holds a line of a megabyte or more: the later road keeps no text for
  // its hit, and the roads count head-only lines each their own way.
  bool huge = false;
};

std::vector<Text> Texts() {
  std::vector<Text> texts;
  texts.push_back({"PlainLf", test::RoadLog(400, ""), CodePage::Utf8, false});
  std::string crlf = test::RoadLog(300, "\r");
  crlf += "ends with two CRs ERROR\r\r\nx\r\n\r\nlast ERROR without end\r";
  texts.push_back({"Crlf", crlf, CodePage::Utf8, false});
  std::string wide_window = test::RoadLog(50, "");
  wide_window += std::string(70'000, 'a') + " ERROR code 123 past the window\n";
  wide_window += "ERROR code 777 at the head " + std::string(70'000, 'b') + "\n";
  wide_window += std::string(200'000, 'c') + "\n" + test::RoadLog(50, "") + "tail ERROR code 5";
  texts.push_back({"LinesPastTheWindow", wide_window, CodePage::Utf8, false});
  std::string huge = test::RoadLog(40, "");
  huge += "ERROR code 999 " + std::string(1'200'000, 'd') + " Error end\n";
  huge += std::string(1'500'000, 'e') + " ERROR code 321\r\n";
  huge += std::string(1'100'000, 'f') + "\n" + test::RoadLog(40, "\r");
  texts.push_back({"MegabyteLines", huge, CodePage::Utf8, false, true});
  texts.push_back({"Latin1",
                   "caf\xC3\xA9 ERROR code 1\nna\xC3\xAFve info\n" + test::RoadLog(100, " \xC3\xA9t\xC3\xA9"),
                   CodePage::Latin1, false});
  texts.push_back(
      {"ShiftJis", "東京 ERROR code 12\n大阪 info\n" + test::RoadLog(80, " 東京"), CodePage::ShiftJis, false});
  texts.push_back({"Utf16LeBom", "東京 ERROR code 12\r\n" + test::RoadLog(120, ""), CodePage::Utf16Le, true});
  texts.push_back({"Utf16Be", test::RoadLog(120, "") + "last ERROR code 4", CodePage::Utf16Be, false});
  texts.push_back({"Utf32Le", test::RoadLog(60, "\r"), CodePage::Utf32Le, false});
  return texts;
}

struct Query {
  const char* name;
  SearchOptions options;
  // A plain term the line test cannot look for as bytes: inverted, the
  // first search tests every line on its head, the later scan only the
  // lines that hold the term somewhere.
  bool inverted_heads_differ = false;
};

std::vector<Query> Queries() {
  return {
      {"Literal", {"ERROR", false, false, {}}},
      {"FoldedLiteral", {"error", false, true, {}}},
      {"ExpressionWithLiteral", {"ERR(OR)? code \\d+", true, false, {}}},
      {"ExpressionWithoutLiteral", {"\\d{3}$", true, false, {}}},
      {"FoldedExpression", {"error\\s+CODE", true, true, {}}},
      {"EmptyLines", {"^$", true, false, {}}},
      {"WholeWord", {"\\bcode\\b", true, false, {}}},
      {"ShortClue", {"E.R", true, false, {}}},
      {"LiteralEndingInCr", {"code 1\r", false, false, {}}, true},
      {"LiteralHoldingLf", {"ERROR\ncode", false, false, {}}, true},
      {"Limited", {"ERROR", false, false, 3}},
      {"LimitedExpression", {"info|Error", true, false, 5}},
  };
}

// The byte-order mark of the wide encodings the table writes with one.
std::string Bom(CodePage code_page) { return code_page == CodePage::Utf16Le ? std::string("\xFF\xFE") : std::string(); }

std::string Encode(const Text& text) {
  const TextEncoding& encoding = TextEncoding::ForCodePage(text.code_page);
  return (text.bom ? Bom(text.code_page) : std::string()) + encoding.Encode(text.utf8);
}

// The bytes of the longest line, line end included.
int64_t Longest(const std::string& bytes) {
  int64_t longest = 0, from = 0;
  for (;;) {
    const size_t lf = bytes.find('\n', static_cast<size_t>(from));
    const int64_t end = lf == std::string::npos ? static_cast<int64_t>(bytes.size()) : static_cast<int64_t>(lf) + 1;
    longest = std::max(longest, end - from);
    if (lf == std::string::npos) return longest;
    from = end;
  }
}

class FirstAndLaterRoads : public ::testing::TestWithParam<Text> {};

TEST_P(FirstAndLaterRoads, FindTheSameLinesWithTheSameNumbersAndTexts) {
  const Text& text = GetParam();
  const TextEncoding& encoding = TextEncoding::ForCodePage(text.code_page);
  const std::string bytes = Encode(text);
  const auto start = static_cast<int32_t>(text.bom ? Bom(text.code_page).size() : 0);
  for (const Query& query : Queries()) {
    for (bool invert : {false, true}) {
      SCOPED_TRACE(std::string(query.name) + (invert ? " inverted" : ""));
      const Roads roads = RunRoads(bytes, start, encoding, query.options, invert);
      SearchOptions unlimited = query.options;
      unlimited.MaxHits.reset();
      const Roads all = RunRoads(bytes, start, encoding, unlimited, invert);
      ASSERT_EQ(roads.first.size(), roads.later.size());
      for (size_t i = 0; i < roads.first.size(); ++i) {
        EXPECT_EQ(roads.first[i].line, roads.later[i].line) << i;
        EXPECT_EQ(roads.first[i].offset, roads.later[i].offset) << i;
        if (roads.later_texts) {
          EXPECT_EQ(roads.first[i].text, roads.later[i].text) << i;
        }
      }
      // A text of ordinary lines keeps every hit's text on the later road.
      if (!text.huge) {
        EXPECT_TRUE(roads.later_texts);
      }
      // The limit: the first search stops at exactly N hits, the later scan
      // is cut off only when an (N+1)-th hit exists.
      const int64_t limit = query.options.HitLimit();
      const auto found = static_cast<int64_t>(all.first.size());
      EXPECT_EQ(roads.first_truncated, found >= limit);
      EXPECT_EQ(roads.later_truncated, found > limit);
      EXPECT_EQ(static_cast<int64_t>(roads.first.size()), std::min(found, limit));
      // Lines past the expression's window are counted alike while no line
      // is long to either road: the first search counts every line longer
      // than its block that an expression looks at, the later scan every
      // line of a megabyte or more.
      const int64_t long_line = std::min<int64_t>(kSmallBlock, core::LineReads::kLaterRead);
      if (Longest(bytes) < long_line && !query.options.MaxHits && !(invert && query.inverted_heads_differ)) {
        EXPECT_EQ(roads.first_head_only, roads.later_head_only);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, FirstAndLaterRoads, ::testing::ValuesIn(Texts()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnik::qor
