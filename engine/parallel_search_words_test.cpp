// Several words found in one read of the text give each word exactly what a
// scan of that word alone gives, on plain text and containers, over lines
// longer than the read buffer, with every sharding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "container/compressed_byte_source.h"
#include "container/sections/extra_sections.h"
#include "container/sidecar_builder.h"
#include "core/text/byte_source.h"
#include "core/text/text_encoding.h"
#include "engine/engine_test_support.h"
#include "engine/parallel_search_service.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

using core::SearchOptions;
using core::TextEncoding;

// Lines longer than the buffer of one read, with words at their start, far
// inside, across where one read of them ends, and at their end.
std::vector<std::string> WithLongLines() {
  std::vector<std::string> lines = test::LogLines(3'000, false);
  // Each long line is 4,500,000 bytes, more than the 4 << 20 = 4,194,304 bytes of one read buffer,
  // so its line end cannot be in the same buffer as its start. The spaces every 101 bytes break up
  // the run of x.
  std::string big(4'500'000, 'x');
  for (size_t k = 0; k < big.size(); k += 101) big[k] = ' ';
  std::string first = big, second = big, third = big;
  first.replace(0, 5, "ERROR");
  // The word starts at byte 4,194,302 and ends before 4,194,306, so two of its bytes lie on each
  // side of the buffer size. It is found only if the tail of the first read is carried over into
  // the next.
  second.replace((4 << 20) - 2, 4, "WARN");
  second.replace(3'000'000, 6, "code=4");
  third.replace(third.size() - 5, 5, "ERROR");
  lines.insert(lines.begin() + 700, first);
  // This index counts the line inserted just above. The empty line then lands directly after the
  // long one, so a next line start or line number that is off by one after a long line shows up at
  // once.
  lines.insert(lines.begin() + 1'500, second);
  lines.insert(lines.begin() + 1'501, "");
  // As the last line, its word sits in the final five bytes of the text when no line end is
  // written after it, which tests a long line ended by the end of the text.
  lines.push_back(third);
  return lines;
}

void ExpectSameAsOneByOne(core::IByteSource& source, const std::vector<std::string>& words, const LineOf& line_of) {
  const TextEncoding& utf8 = TextEncoding::Utf8();
  // One shard means one piece. With 3 or 8 the piece count is at least the shard count, so cuts
  // can fall inside the long lines, and two cuts in the same line leave an empty piece.
  for (int32_t shards : {1, 3, 8}) {
    SCOPED_TRACE(shards);
    const std::optional<std::vector<ScanHits>> together =
        ParallelSearchService::ScanWordsAsync(source, 0, utf8, words, shards, line_of, {});
    // An empty optional means the joint scan declined, so this must hold before the result is
    // dereferenced below.
    ASSERT_TRUE(together);
    ASSERT_EQ(together->size(), words.size());
    for (size_t w = 0; w < words.size(); ++w) {
      const ScanHits alone = ParallelSearchService::ScanAsync({.Source = source,
                                                               .Encoding = utf8,
                                                               .Options = SearchOptions{words[w], false, false, {}},
                                                               .Shards = shards,
                                                               .Lines = line_of});
      EXPECT_EQ((*together)[w].Offsets, alone.Offsets) << words[w];
      EXPECT_EQ((*together)[w].Lines, alone.Lines) << words[w];
      EXPECT_FALSE((*together)[w].Truncated);
      // Two empty lists would also compare equal, so each word must really occur for the checks
      // above to prove anything.
      EXPECT_FALSE(alone.Offsets.empty()) << words[w];
    }
  }
}

// The repeated word must fill both of its result slots. The Japanese word takes six bytes in UTF-8
// and is paired with a one-byte word, so the tail kept between reads must follow the longest word,
// here five bytes.
const std::vector<std::vector<std::string>> kWordSets = {
    {"WARN", "ERROR"}, {"ERROR", "WARN", "code=4"}, {"ERROR", "ERROR"}, {"注文", "x"}, {"callback", "INFO"}};

TEST(ParallelSearchWords, PlainTextGivesWhatOneScanPerWordGives) {
  for (test::LineEnd end : {test::LineEnd::Lf, test::LineEnd::CrLf}) {
    for (bool final_end : {true, false}) {
      const std::string bytes = test::Encode(WithLongLines(), end, core::CodePage::Utf8, final_end);
      core::MemoryByteSource source(bytes);
      const test::Reference reference(bytes, 0, TextEncoding::Utf8(), core::LineSeparator{});
      const LineOf line_of = [&](int64_t offset) { return reference.LineOf(offset); };
      for (const auto& words : kWordSets) ExpectSameAsOneByOne(source, words, line_of);
    }
  }
}

TEST(ParallelSearchWords, ContainerGivesWhatOneScanPerWordGives) {
  ScratchDir dir;
  const std::string bytes = test::Encode(WithLongLines(), test::LineEnd::Lf, core::CodePage::Utf8, false);
  const std::string path = dir.Write("long.log", bytes);
  // Small blocks: reads start and end inside blocks and on their edges.
  SidecarBuilder::BuildAsync(path, 0, core::NewlineStyle::Lf, 256, std::nullopt, 65'536, {});
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(path + ".tnkz");
  ASSERT_TRUE(reader);
  // The reference is built from the uncompressed bytes, because hits in a container are offsets
  // into the text and not into the compressed file.
  const test::Reference reference(bytes, 0, TextEncoding::Utf8(), core::LineSeparator{});
  const LineOf line_of = [&](int64_t offset) { return reference.LineOf(offset); };
  for (const auto& words : kWordSets) ExpectSameAsOneByOne(*reader, words, line_of);
}

// Where the words are not plain bytes in the text, or the block marks make
// separate scans cheaper, the caller is told to scan word by word.
TEST(ParallelSearchWords, DeclinesWhatOneReadCannotServe) {
  // A constant is enough because only acceptance or refusal is checked here, but the function may
  // not be empty, since that throws.
  const LineOf line_of = [](int64_t) { return int64_t{0}; };
  const std::string lf = test::Encode(test::LogLines(200, false), test::LineEnd::Lf, core::CodePage::Utf8, true);
  core::MemoryByteSource plain(lf);
  const TextEncoding& utf8 = TextEncoding::Utf8();
  // The second word of each pair is the one that cannot be served: it holds a line feed, ends in a
  // carriage return or is not valid UTF-8. One such word refuses the whole set.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"ERROR", "a\nb"}, std::vector<std::string>{"WARN", "ERROR\r"},
        std::vector<std::string>{"WARN", std::string("\xFF", 1)}}) {
    EXPECT_FALSE(ParallelSearchService::ScanWordsAsync(plain, 0, utf8, words, 2, line_of, {})) << words[1];
  }
  // One word is one read either way.
  EXPECT_FALSE(ParallelSearchService::ScanWordsAsync(plain, 0, utf8, {{"ERROR"}}, 2, line_of, {}));
  const std::string cr = test::Encode(test::LogLines(200, false), test::LineEnd::Cr, core::CodePage::Utf8, true);
  core::MemoryByteSource cr_only(cr);
  EXPECT_FALSE(ParallelSearchService::ScanWordsAsync(cr_only, 0, utf8, {{"WARN", "ERROR"}}, 2, line_of, {}));
  const std::string wide = test::Encode(test::LogLines(200, false), test::LineEnd::Lf, core::CodePage::Utf16Le, true);
  core::MemoryByteSource utf16(wide);
  EXPECT_FALSE(ParallelSearchService::ScanWordsAsync(utf16, 2, TextEncoding::ForCodePage(core::CodePage::Utf16Le),
                                                     {{"WARN", "ERROR"}}, 2, line_of, {}));

  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 30'000; ++i) {
    text += "2024-05-01 12:00:" + std::to_string(10 + i % 50) + " INFO worker-" + std::to_string(i % 9) + " took " +
            std::to_string(i % 900) + " ms";
    // This marks 11 of the 30,000 lines (500, 3277 and so on) and the next condition marks 10
    // others, while INFO is in every line.
    if (i % 2'777 == 500) text += " QXZRARE";
    if (i % 3'001 == 900) text += " QXZOTHER";
    text += "\n";
  }
  const std::string source = dir.Write("few.log", text);
  SidecarBuilder::BuildAsync(source, 0, core::NewlineStyle::Lf, 256, std::nullopt, 4'096, {});
  ASSERT_TRUE(ExtraSections::Build(source + ".tnkz", std::nullopt, {}).Written);
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(source + ".tnkz");
  ASSERT_TRUE(reader);
  // The shares of text the two rare words must read add up to no more than 1.0, so separate scans
  // win. In the next check INFO alone needs the whole text, and the rare word's share lifts the
  // sum above 1.0.
  EXPECT_FALSE(ParallelSearchService::ScanWordsAsync(*reader, 0, utf8, {{"QXZRARE", "QXZOTHER"}}, 2, line_of, {}));
  EXPECT_TRUE(ParallelSearchService::ScanWordsAsync(*reader, 0, utf8, {{"QXZRARE", "INFO"}}, 2, line_of, {}));
}

}  // namespace
}  // namespace tarnik::qor
