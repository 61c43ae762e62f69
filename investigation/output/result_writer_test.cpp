#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "container/bulk_line_reader.h"
#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "investigation/output/json_lines.h"
#include "opening/input_opener.h"
#include "opening/merged_source_map.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "investigation/output/result_writer.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

// line i (0-based) reads "line <i+1> <word>", the word cycling through a few.
std::string Numbered(int lines) {
  static const char* words[] = {"alpha", "ERROR beta", "gamma", "delta ERROR", "épsilon"};
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i + 1) + " " + words[i % 5] + "\n";
  return text;
}

// A shared pointer to an object of the test's own, which it keeps.
template <typename T>
std::shared_ptr<const T> Borrowed(const T* object) {
  // The aliasing constructor shares ownership with an empty pointer, so nothing is ever deleted
  // through the result and the object must outlive every use of it. A null object gives a pointer
  // that tests as null, which leaves that option off.
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), object);
}

std::string LineText(int64_t line) {
  static const char* words[] = {"alpha", "ERROR beta", "gamma", "delta ERROR", "épsilon"};
  return "line " + std::to_string(line + 1) + " " + words[line % 5];
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("w.log", Numbered(40));
    opened_ = InputOpener::OpenAsync({.Path = path_, .Context = RunContext{true}});
  }

  // The cases set these by designated initializers, which C++ accepts only in declaration order,
  // so reordering the fields breaks the callers. The raw pointers are borrowed and must outlive
  // the PrintOptions made from them.
  struct Switches {
    bool number = true;
    bool csv = false;
    bool json = false;
    FileNameChoice choice = FileNameChoice::Default;
    const MergedSourceMap* map = nullptr;
    const OutputMasker* masker = nullptr;
    const RecordFormatter* formatter = nullptr;
    std::optional<std::string> header{};
    std::optional<std::string> key{};
  };

  static PrintOptions OptionsOf(const Switches& s) {
    PrintOptions print;
    print.LineNumbers = s.number;
    // The command line never asks for both; the form then is CSV.
    print.Form = s.csv ? PrintForm::Csv : s.json ? PrintForm::Json : PrintForm::Text;
    print.FileNames = s.choice;
    // Set whatever the file name choice is: the default layout for a single input still prints
    // "2\t...", and only FileNameChoice::Always turns that into "w.log:2\t...".
    print.DisplayName = "w.log";
    print.Parts = Borrowed(s.map);
    print.KeyName = s.key;
    print.CsvHeader = s.header;
    print.Masker = Borrowed(s.masker);
    print.Formatter = Borrowed(s.formatter);
    return print;
  }

  // Writes through the fixture's one open session, so several calls in a test read the same input
  // again and must not depend on where an earlier call stopped.
  std::string Write(const InvestigationResult& result, const Switches& s, const CancellationToken& cancel = {}) {
    core::StringOutputStream out;
    ResultWriter::WriteAsync(result, *opened_.Session, out, OptionsOf(s), cancel);
    return out.Contents();
  }

  // Builds a hit-line result in the order given, since the shape keeps its default. Without texts
  // the optional stays empty and the writer has to fetch each line from the session.
  static InvestigationResult LinesResult(std::vector<int64_t> lines, bool texts) {
    InvestigationResult r;
    r.Lines = std::move(lines);
    if (texts) {
      // Makes the optional present before it is filled; the texts then run parallel to Lines, one
      // for each entry.
      r.Texts.emplace();
      for (int64_t l : r.Lines) r.Texts->push_back(LineText(l));
    }
    return r;
  }

  // Members are destroyed in reverse order, so the opened input goes before the directory that
  // holds its file. Keep the directory declared first.
  ScratchDir dir_;
  std::string path_;
  OpenedInput opened_;
};

TEST_F(WriterTest, HitLinesInEveryLayout) {
  const OutputMasker masker(std::vector<std::pair<std::string, std::string>>{{"ERROR", "E***"}});
  const MergedSourceMap map({"a.log", "b.log"}, {0, 10});
  struct Case {
    const char* name;
    Switches s;
    std::string want;
  } cases[] = {
      {"default", {}, "2\tline 2 ERROR beta\n12\tline 12 ERROR beta\n"},
      {"no line numbers", {.number = false}, "line 2 ERROR beta\nline 12 ERROR beta\n"},
      {"-H", {.choice = FileNameChoice::Always}, "w.log:2\tline 2 ERROR beta\nw.log:12\tline 12 ERROR beta\n"},
      {"-H without numbers", {.number = false, .choice = FileNameChoice::Always},
       "w.log:line 2 ERROR beta\nw.log:line 12 ERROR beta\n"},
      {"merged parts", {.map = &map}, "a.log:2\tline 2 ERROR beta\nb.log:2\tline 12 ERROR beta\n"},
      {"-h on merged parts", {.choice = FileNameChoice::Never, .map = &map},
       "2\tline 2 ERROR beta\n2\tline 12 ERROR beta\n"},
      {"json", {.json = true}, "{\"n\":2,\"line\":\"line 2 ERROR beta\"}\n{\"n\":12,\"line\":\"line 12 ERROR beta\"}\n"},
      {"json without numbers", {.number = false, .json = true},
       "{\"line\":\"line 2 ERROR beta\"}\n{\"line\":\"line 12 ERROR beta\"}\n"},
      {"json merged", {.json = true, .map = &map},
       "{\"file\":\"a.log\",\"n\":2,\"line\":\"line 2 ERROR beta\"}\n"
       "{\"file\":\"b.log\",\"n\":2,\"line\":\"line 12 ERROR beta\"}\n"},
      {"masked", {.masker = &masker}, "2\tline 2 E*** beta\n12\tline 12 E*** beta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept texts, texts read by offset, and texts read by line number agree.
    InvestigationResult kept = LinesResult({1, 11}, true);
    EXPECT_EQ(Write(kept, c.s), c.want);
    InvestigationResult by_offset = LinesResult({1, 11}, false);
    // Each hit is the byte offset where its line starts, in the same order as Lines, so the writer
    // can read the text without looking the line up.
    by_offset.Hits = BulkLineReader::For(*opened_.Session).LinesToOffsets(by_offset.Lines);
    EXPECT_EQ(Write(by_offset, c.s), c.want);
    EXPECT_EQ(Write(LinesResult({1, 11}, false), c.s), c.want);
  }
  // A result without hits writes nothing at all, not even an empty line.
  EXPECT_EQ(Write(InvestigationResult{}, {}), "");
}

TEST_F(WriterTest, ContextGroupsMergeWhenTheyTouchAndAreSeparatedOtherwise) {
  InvestigationResult touching = LinesResult({4, 9}, false);  // windows 2..6 and 7..11 touch
  // The windows share no line, but 7 follows 6 directly, so they form one group and no "--" is
  // wanted.
  touching.OutputContext = 2;
  std::string want;
  for (int64_t l = 2; l <= 11; ++l) want += std::to_string(l + 1) + "\t" + LineText(l) + "\n";
  EXPECT_EQ(Write(touching, {}), want);

  InvestigationResult apart = LinesResult({20, 1}, false);  // unsorted on purpose; the file's start clips
  apart.OutputContext = 1;
  EXPECT_EQ(Write(apart, {}), "1\tline 1 alpha\n2\tline 2 ERROR beta\n3\tline 3 gamma\n--\n"
                              "20\tline 20 épsilon\n21\tline 21 alpha\n22\tline 22 ERROR beta\n");
  // JSON leaves the "--" out, as it would not be an object like the other lines.
  EXPECT_EQ(Write(apart, {.json = true}),
            "{\"n\":1,\"line\":\"line 1 alpha\"}\n{\"n\":2,\"line\":\"line 2 ERROR beta\"}\n"
            "{\"n\":3,\"line\":\"line 3 gamma\"}\n{\"n\":20,\"line\":\"line 20 épsilon\"}\n"
            "{\"n\":21,\"line\":\"line 21 alpha\"}\n{\"n\":22,\"line\":\"line 22 ERROR beta\"}\n");
}

TEST_F(WriterTest, RankingsAsTextJsonAndCsv) {
  InvestigationResult r;
  r.Shape = PipelineShape::Ranking;
  r.Ranking = {{"GET", 2}, {"a,b", 1}};
  // The total is the divisor of the share: 2 / 3 prints as 66.67 and 1 / 3 as 33.33.
  r.RankingTotal = 3;
  EXPECT_EQ(Write(r, {}), "GET\t2\t66.67\na,b\t1\t33.33\n");
  EXPECT_EQ(Write(r, {.json = true}), "{\"value\":\"GET\",\"count\":2}\n{\"value\":\"a,b\",\"count\":1}\n");
  // The value holding a comma must be quoted, or its row would have five fields instead of four.
  // The key name becomes the header of the value column.
  const std::string csv = "No,method,count,%\n1,GET,2,66.67\n2,\"a,b\",1,33.33\n";
  EXPECT_EQ(Write(r, {.csv = true, .key = "method"}), csv);
  EXPECT_EQ(Write(r, {.csv = true, .json = true, .key = "method"}), csv);  // CSV wins
  // Without a key the column is called "value". The 18 characters compared are the header, its
  // line end and the first row's number.
  EXPECT_EQ(Write(r, {.csv = true}).substr(0, 18), "No,value,count,%\n1");
  // A total of zero must give a share of 0.00 and not a division by zero.
  r.RankingTotal = 0;
  EXPECT_EQ(Write(r, {}), "GET\t2\t0.00\na,b\t1\t0.00\n");
}

// Sequences may differ in length, and each one takes a line of its own with every number raised by
// one. CSV has no form of its own here and gives the tab-separated text.
TEST_F(WriterTest, SequencesAsTextAndJson) {
  InvestigationResult r;
  r.Shape = PipelineShape::Sequences;
  r.Sequences = {{2, 6, 9}, {10, 11}};
  EXPECT_EQ(Write(r, {}), "3\t7\t10\n11\t12\n");
  EXPECT_EQ(Write(r, {.csv = true}), "3\t7\t10\n11\t12\n");
  EXPECT_EQ(Write(r, {.json = true}), "{\"lines\":[3,7,10]}\n{\"lines\":[11,12]}\n");
}

TEST_F(WriterTest, RangeBlocksStreamTheirLines) {
  InvestigationResult r;
  r.Shape = PipelineShape::Blocks;
  // Both ends of a block belong to it, so {38, 39} takes the last two of the 40 lines.
  r.Blocks = {{1, 2}, {38, 39}};
  const std::string text = "2\tline 2 ERROR beta\n3\tline 3 gamma\n--\n39\tline 39 delta ERROR\n40\tline 40 épsilon\n";
  EXPECT_EQ(Write(r, {}), text);
  // With the byte ranges a search over blocks kept, the same.
  const auto offsets = BulkLineReader::For(*opened_.Session).LinesToOffsets(std::vector<int64_t>{1, 3, 38});
  r.BlockBytes = std::vector<ByteRange>{{offsets[0], offsets[1]}, {offsets[2], opened_.Session->Source().Length()}};
  EXPECT_EQ(Write(r, {}), text);
  EXPECT_EQ(Write(r, {.json = true}),
            "{\"n\":2,\"line\":\"line 2 ERROR beta\"}\n{\"n\":3,\"line\":\"line 3 gamma\"}\n"
            "{\"n\":39,\"line\":\"line 39 delta ERROR\"}\n{\"n\":40,\"line\":\"line 40 épsilon\"}\n");
  // A range the input no longer holds is an error, not a short block.
  r.BlockBytes->back().End += 100;
  // The end now lies 100 bytes beyond the source, so the read runs dry before the range is full.
  EXPECT_THROW(Write(r, {}), IoError);
}

TEST(WriterBlocks, ManyAndLongBlocksInOrder) {
  // Thousands of small blocks (several batches) and blocks long enough to be
  // streamed on their own, against the plain expectation.
  ScratchDir dir;
  std::string text;
  // The input ends its lines with "\r\n" while the expected text has "\n" alone, so the writer has
  // to drop each "\r".
  for (int i = 0; i < 12'000; ++i) text += "row " + std::to_string(i) + "\r\n";
  // This line has index 12'000, right after the rows, so "tail i" has index 12'001 + i and the
  // last line of the file is 12'010.
  text += std::string(9 << 20, 'x') + "\r\n";  // one line of 9 MiB
  for (int i = 0; i < 10; ++i) text += "tail " + std::to_string(i) + "\r\n";
  const std::string path = dir.Write("b.log", text);
  OpenedInput opened = InputOpener::OpenAsync({.Path = path, .Context = RunContext{true}});
  InvestigationResult r;
  r.Shape = PipelineShape::Blocks;
  std::string want;
  // Taking every second row gives 6'000 blocks of one line each. The separator goes before every
  // block but the first, never after the last.
  for (int64_t i = 0; i < 12'000; i += 2) {
    r.Blocks.push_back({i, i});
    if (i > 0) want += "--\n";
    want += std::to_string(i + 1) + "\trow " + std::to_string(i) + "\n";
  }
  // Begins directly after the block {11'998, 11'998} and still gets a separator: blocks stay apart
  // even when they touch, unlike context groups.
  r.Blocks.push_back({11'999, 12'002});
  want += "--\n12000\trow 11999\n12001\t" + std::string(9 << 20, 'x') + "\n12002\ttail 0\n12003\ttail 1\n";
  r.Blocks.push_back({12'009, 12'010});
  want += "--\n12010\ttail 8\n12011\ttail 9\n";
  core::StringOutputStream out;
  ResultWriter::WriteAsync(r, *opened.Session, out, PrintOptions{.DisplayName = "b.log"}, {});
  // Compared as a bool so that a failure does not print two strings of more than 9 MiB.
  EXPECT_TRUE(out.Contents() == want);
}

TEST_F(WriterTest, RecordsWithHeaderCsvAndJson) {
  const RecordFormatter csv("$1,$2", "line (\\d+) (\\w+)", false, true, false);
  const RecordFormatter text("${line}:$2", "line (\\d+) (\\w+)", false, false, false);
  InvestigationResult r;
  r.Shape = PipelineShape::Records;
  for (int64_t l : {0, 1}) {
    for (const FormatRecord& record : csv.Extract(l, LineText(l))) r.Records.push_back(record);
  }
  // The header is split into fields and each is quoted as CSV: the quotes around word are part of
  // the field, so they are doubled and the field is quoted again.
  EXPECT_EQ(Write(r, {.formatter = &csv, .header = "num,\"word\""}), "num,\"\"\"word\"\"\"\n1,alpha\n2,ERROR\n");
  EXPECT_EQ(Write(r, {.formatter = &text}), "1:alpha\n2:ERROR\n");
  // The JSON keys are the groups the template names, here 1 and 2, and the CSV header is left out.
  EXPECT_EQ(Write(r, {.json = true, .formatter = &csv, .header = "x"}),
            "{\"1\":\"1\",\"2\":\"alpha\"}\n{\"1\":\"2\",\"2\":\"ERROR\"}\n");
  InvestigationResult empty;
  empty.Shape = PipelineShape::Records;
  // The header comes even without records, so an empty result is still a table with named columns.
  EXPECT_EQ(Write(empty, {.formatter = &csv, .header = "a,b"}), "a,b\n");
  EXPECT_EQ(Write(empty, {.json = true, .formatter = &csv, .header = "a,b"}), "");
}

TEST_F(WriterTest, ACancelledWriteStops) {
  // The token is cancelled before the write begins and the texts are already kept, so the writer
  // must check it itself and not rely on a read to notice.
  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(Write(LinesResult({1, 2}, true), {}, cancel.Token()), CancelledError);
}

TEST(JsonLines, QuotingIsMinimalAndLeavesTextAsItIs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain <a href='x'>&amp;</a>", "\"plain <a href='x'>&amp;</a>\""},
      {"tab\there \"q\" back\\slash", "\"tab\\there \\\"q\\\" back\\\\slash\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
      {"\xC2\x85", "\"\\u0085\""},                   // a C1 control
      {"日本語のログ", "\"日本語のログ\""},
      {"\xCD\xB8", "\"\\u0378\""},                   // unassigned
      {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},    // outside the BMP
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},  // ill-formed: U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(JsonLines::Quote(c.in), c.want) << c.in;
  EXPECT_EQ(JsonLines::Hit("f", 3, "x"), "{\"file\":\"f\",\"n\":3,\"line\":\"x\"}");
  EXPECT_EQ(JsonLines::Hit(std::nullopt, 3, "x"), "{\"n\":3,\"line\":\"x\"}");
  EXPECT_EQ(JsonLines::HitWithoutNumber(std::nullopt, "x"), "{\"line\":\"x\"}");
  EXPECT_EQ(JsonLines::Record({{"1", "v"}, {"line", "12"}}), "{\"1\":\"v\",\"line\":\"12\"}");
  EXPECT_EQ(JsonLines::Tally("v", 7), "{\"value\":\"v\",\"count\":7}");
  EXPECT_EQ(JsonLines::Sequence(std::vector<int64_t>{}), "{\"lines\":[]}");
}

TEST_F(WriterTest, StreamingHitWriterCopiesValidLinesAndRepairsTheRest) {
  std::mutex lock;
  const BulkLineReader reader = BulkLineReader::For(*opened_.Session);
  const OutputMasker masker(std::vector<std::pair<std::string, std::string>>{{"ERROR", "E***"}});
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  const auto& utf8 = core::TextEncoding::Utf8();

  std::string out;
  HitWriter plain = ResultWriter::HitWriterFor(utf8, OptionsOf({}), &reader, lock, {});
  plain(out, 4, 0, bytes("épsilon \xC3\xA9"), true);
  // Each ill-formed byte becomes its own U+FFFD, so two bad bytes give two replacement characters.
  plain(out, 5, 0, bytes("bad \xFF\xFE end"), true);
  EXPECT_EQ(out, "5\tépsilon é\n6\tbad \xEF\xBF\xBD\xEF\xBF\xBD end\n");

  // A line that arrives cut short is read whole through the reader.
  out.clear();
  // A cut line needs its true start, because the rest of it is read from there.
  const int64_t offset = reader.LinesToOffsets(std::vector<int64_t>{3}).front();
  HitWriter named = ResultWriter::HitWriterFor(
      utf8, OptionsOf({.number = false, .choice = FileNameChoice::Always, .masker = &masker}), &reader, lock, {});
  // The ERROR to be masked lies beyond the cut, so masking has to come after the whole line is
  // read.
  named(out, 3, offset, bytes("line 4 del"), false);
  named(out, 1, 0, bytes("line 2 ERROR beta"), true);
  EXPECT_EQ(out, "w.log:line 4 delta E***\nw.log:line 2 E*** beta\n");

  const MergedSourceMap map({"a", "b"}, {0, 3});
  out.clear();
  HitWriter merged = ResultWriter::HitWriterFor(utf8, OptionsOf({.map = &map}), &reader, lock, {});
  merged(out, 1, 0, bytes("x"), true);
  merged(out, 4, 0, bytes("y"), true);
  EXPECT_EQ(out, "a:2\tx\nb:2\ty\n");

  // Shift_JIS bytes are decoded to UTF-8.
  out.clear();
  const auto& sjis = core::TextEncoding::ForCodePage(core::CodePage::ShiftJis);
  HitWriter legacy = ResultWriter::HitWriterFor(sjis, OptionsOf({}), &reader, lock, {});
  const std::string encoded = sjis.Encode("日本");
  legacy(out, 0, 0, bytes(encoded), true);
  EXPECT_EQ(out, "1\t日本\n");
}

// JSON hit lines written while the search streams are those the collected
// road writes for the same line, whatever the line holds and whatever the
// output switches say.
TEST_F(WriterTest, StreamingJsonHitsEqualCollectedOnes) {
  std::mutex lock;
  const BulkLineReader reader = BulkLineReader::For(*opened_.Session);
  // The replacement holds a quote, so masking must come before JSON quoting; the other way round
  // would leave a bare quote inside the string. The second part's name has quotes for the same
  // reason.
  const OutputMasker masker(std::vector<std::pair<std::string, std::string>>{{"ERROR", "E\"*"}});
  const MergedSourceMap map({"a.log", "b \"q\".log"}, {0, 3});
  const auto& utf8 = core::TextEncoding::Utf8();
  const int64_t line3 = reader.LinesToOffsets(std::vector<int64_t>{3}).front();
  struct Case {
    int64_t line;
    std::string bytes;
    bool complete;
    int64_t offset;
    std::string whole;  // the line as the collected road holds it
  };
  const Case lines[] = {
      {0, "plain ERROR line", true, 0, "plain ERROR line"},
      {1, "tab\there \"quoted\" back\\slash", true, 0, "tab\there \"quoted\" back\\slash"},
      {2, std::string("ctl \x01\x7f 日本 \xF0\x9F\x98\x80", 17), true, 0, std::string("ctl \x01\x7f 日本 \xF0\x9F\x98\x80", 17)},
      {4, "bad \xFF\xFE end ERROR", true, 0, "bad \xEF\xBF\xBD\xEF\xBF\xBD end ERROR"},
      {3, "line 4 del", false, line3, LineText(3)},
      {5, "", true, 0, ""},
  };
  // Three name choices, numbers on or off, with or without a mask and with or without parts make
  // 24 sets of options, each tried on all six lines.
  for (const FileNameChoice choice : {FileNameChoice::Default, FileNameChoice::Always, FileNameChoice::Never}) {
    for (const bool numbers : {true, false}) {
      for (const OutputMasker* mask : {static_cast<const OutputMasker*>(nullptr), &masker}) {
        for (const MergedSourceMap* parts : {static_cast<const MergedSourceMap*>(nullptr), &map}) {
          const PrintOptions print =
              OptionsOf({.number = numbers, .json = true, .choice = choice, .map = parts, .masker = mask});
          HitWriter json = ResultWriter::HitWriterFor(utf8, print, &reader, lock, {});
          for (const Case& c : lines) {
            std::string streamed;
            json(streamed, c.line, c.offset, std::as_bytes(std::span(c.bytes.data(), c.bytes.size())), c.complete);
            // FormatLine leaves the line end out while the callback writes it, so it is added
            // here.
            EXPECT_EQ(streamed, ResultWriter::FormatLine(c.line, c.whole, print) + "\n")
                << c.bytes;
          }
        }
      }
    }
  }
}

TEST_F(WriterTest, StreamingRecordWriterCountsWhatItWrote) {
  std::mutex lock;
  const BulkLineReader reader = BulkLineReader::For(*opened_.Session);
  // With the last argument true a line gives a record for each match, so "a1b2c3" gives three.
  const RecordFormatter all("$1", "(\\d)", false, false, true);
  std::vector<int32_t> counts;
  HitWriter writer = ResultWriter::RecordWriterFor(core::TextEncoding::Utf8(), OptionsOf({.formatter = &all}), &reader,
                                                   lock, [&](int32_t n) { counts.push_back(n); }, {});
  std::string out;
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  writer(out, 0, 0, bytes("a1b2c3"), true);
  // A line without a match writes nothing and does not call the counter, so counts holds a single
  // 3 and no 0.
  writer(out, 1, 0, bytes("none"), true);
  EXPECT_EQ(out, "1\n2\n3\n");
  EXPECT_EQ(counts, (std::vector<int32_t>{3}));
  const RecordFormatter json_form("${line} $1", "(\\d)", false, false, false);
  // The counter passed here is an empty std::function, which would throw if called, so the writer
  // has to test it first.
  HitWriter json = ResultWriter::RecordWriterFor(core::TextEncoding::Utf8(),
                                                 OptionsOf({.json = true, .formatter = &json_form}), &reader, lock, {},
                                                 {});
  out.clear();
  json(out, 11, 0, bytes("x7"), true);
  EXPECT_EQ(out, "{\"line\":\"12\",\"1\":\"7\"}\n");
}

TEST(WriterRanges, ReadRangeAndSplitLines) {
  core::MemoryByteSource source("abc\r\ndef\n");
  // The range ignores line bounds: bytes 1 to 6 begin inside the first line and stop inside the
  // second.
  EXPECT_EQ(ResultWriter::ReadRange(source, 1, 7), "bc\r\nde");
  EXPECT_THROW(ResultWriter::ReadRange(source, 5, 20), IoError);
  const auto& utf8 = core::TextEncoding::Utf8();
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\nb", {"a", "", "b"}},
      {"a\rb\r", {"a\rb"}},
      {"\n", {""}},
  };
  // Empty text has no lines, while a lone "\n" has one empty line. A "\r" inside a line stays, as
  // in "a\rb".
  for (const Case& c : cases) EXPECT_EQ(ResultWriter::SplitLines(c.in, utf8), c.want) << c.in;
}

}  // namespace
}  // namespace tarnik::qor::investigation
