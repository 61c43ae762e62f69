// The scan that hands every hit to its shard's sink finds what the collecting
// scan finds, in the same order, with or without block skipping.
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
#include "engine/block_skipping.h"
#include "engine/parallel_search_service.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

using core::SearchOptions;
using core::TextEncoding;

// One per shard, filled only by that shard's sink, so the lists need no lock. The four lists grow
// together: index i means the same hit in each.
struct Handed {
  std::vector<int64_t> offsets;
  std::vector<int64_t> lines;
  std::vector<std::string> texts;  // decoded; empty for a line handed in part
  std::vector<bool> complete;
};

// Runs both scans and compares them hit by hit; returns the hits.
int64_t ExpectSameAsCollected(core::IByteSource& source, int32_t start, const TextEncoding& encoding,
                              const SearchOptions& options, int32_t shards, const LineOf& line_of, bool invert,
                              const LineSkip& skip = {}) {
  const ScanRequest request{.Source = source,
                            .Start = start,
                            .Encoding = encoding,
                            .Options = options,
                            .Shards = shards,
                            .Lines = line_of,
                            .Invert = invert,
                            .Skip = skip};
  // The handing scan applies no hit limit.
  ScanRequest unlimited = request;
  // Only the copy loses its limit. The request keeps it, so options that ask for 5 hits also check
  // that the handing scan ignores that number.
  unlimited.Options.MaxHits.reset();
  // The budget is far larger than the fixtures, so that the texts are kept and can be compared
  // below.
  const ScanHits collected = ParallelSearchService::ScanAsync(unlimited, int64_t{1} << 40);
  // Sized before the scan starts, because each sink holds a reference to its own element and a
  // later resize would leave it dangling.
  std::vector<Handed> handed(static_cast<size_t>(shards));
  const int64_t head_only =
      ParallelSearchService::ScanEachAsync(request, [&](int32_t i) -> HitSink {
        Handed& h = handed[static_cast<size_t>(i)];
        return [&h, &encoding](const core::LineHit& hit) {
          h.offsets.push_back(hit.Offset);
          h.lines.push_back(hit.Line);
          // A line handed over in part carries only its first bytes, so an empty text stands in
          // for it. That keeps the lists in step, and the comparison below passes over it.
          h.texts.push_back(hit.Complete ? encoding.Decode(hit.Text) : std::string());
          h.complete.push_back(hit.Complete);
        };
      });
  size_t k = 0;
  // Shards are contiguous pieces of the text, so walking them by index gives file order whatever
  // order they finished in. i starts again in each shard while k runs on through the collected
  // list.
  for (const Handed& h : handed) {
    for (size_t i = 0; i < h.offsets.size(); ++i, ++k) {
      if (k >= collected.Offsets.size()) {
        ADD_FAILURE() << "more hits handed over than collected";
        // Stops here because the next comparison would index past the end of the collected lists.
        return -1;
      }
      EXPECT_EQ(h.offsets[i], collected.Offsets[k]) << k;
      EXPECT_EQ(h.lines[i], collected.Lines[k]) << k;
      if (h.complete[i] && collected.Texts) {
        EXPECT_EQ(h.texts[i], (*collected.Texts)[k]) << k;
      }
    }
  }
  // The loop notices surplus hits; this notices missing ones, where the handing scan stopped short
  // of the collected list.
  EXPECT_EQ(k, collected.Offsets.size());
  EXPECT_EQ(head_only, collected.HeadOnlyLines);
  return static_cast<int64_t>(k);
}

// Crosses three encodings, two line ends, a literal and an expression, plain and inverted
// matching, and several shard counts. The two lines of more than 2 MiB can span whole shards and
// arrive incomplete.
TEST(ParallelSearchEach, HandsOverWhatTheCollectingScanFinds) {
  const std::vector<std::string> lines = test::LogLines(4'000, true);
  struct Text {
    test::LineEnd end;
    core::CodePage code_page;
  };
  for (const Text& t :
       {Text{test::LineEnd::Lf, core::CodePage::Utf8}, Text{test::LineEnd::CrLf, core::CodePage::ShiftJis},
        Text{test::LineEnd::Lf, core::CodePage::Utf16Le}}) {
    const std::string bytes = test::Encode(lines, t.end, t.code_page, true);
    const TextEncoding& encoding = TextEncoding::ForCodePage(t.code_page);
    core::MemoryByteSource source(bytes);
    // 2 for the UTF-16 text, whose byte-order mark is not part of the first line, and 0 for the
    // other two.
    const int32_t start = test::BomLength(t.code_page);
    const test::Reference reference(bytes, start, encoding, ParallelSearchService::SeparatorOf(source, encoding));
    const LineOf line_of = [&](int64_t offset) { return reference.LineOf(offset); };
    for (const SearchOptions& options :
         {SearchOptions{"ERROR", false, false, {}}, SearchOptions{"code=4\\d+", true, false, 5}}) {
      for (bool invert : {false, true}) {
        for (int32_t shards : {1, 3, 8}) {
          SCOPED_TRACE(std::to_string(static_cast<int>(t.code_page)) + " " + options.Pattern +
                       (invert ? " inverted " : " ") + std::to_string(shards));
          ExpectSameAsCollected(source, start, encoding, options, shards, line_of, invert);
        }
      }
    }
  }
}

// A log of few line shapes in which one line in 1,777 holds QXZRARE: its
// container's marks leave most blocks unread for that word.
std::string FewShapesLog() {
  std::string text;
  for (int i = 0; i < 30'000; ++i) {
    text += "2024-05-01 12:00:" + std::to_string(10 + i % 50) + " INFO worker-" + std::to_string(i % 9) + " took " +
            std::to_string(i % 900) + " ms";
    if (i % 1'777 == 500) text += " QXZRARE";
    text += "\n";
  }
  return text;
}

TEST(ParallelSearchEach, SkipsBlocksAsTheCollectingScanDoes) {
  ScratchDir dir;
  const std::string text = FewShapesLog();
  const std::string source = dir.Write("few.log", text);
  SidecarBuilder::BuildAsync(source, 0, core::NewlineStyle::Lf, 256, std::nullopt, 4'096, {});
  const std::string path = source + ".tnkz";
  // The marks have to be in the container before it is opened, since the plan that skips blocks is
  // made from the opened reader.
  ASSERT_TRUE(ExtraSections::Build(path, std::nullopt, {}).Written);
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(reader);
  const SearchOptions options{"QXZRARE", false, false, {}};
  // Makes sure there is a block plan for this search. Without one the scans would read the whole
  // text, and the comparison would pass without testing any skipping.
  ASSERT_TRUE(BlockSkipping::ExtraRanges(*reader, 0, TextEncoding::Utf8(), options, core::LineSeparator{},
                                                 false, {}));
  const test::Reference reference(text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  const LineOf line_of = [&](int64_t offset) { return reference.LineOf(offset); };
  for (int32_t shards : {1, 4}) {
    SCOPED_TRACE(shards);
    // The counter runs on over the reader's life, so each round measures its own difference.
    const int64_t before = reader->BlocksDecompressed();
    ExpectSameAsCollected(*reader, 0, TextEncoding::Utf8(), options, shards, line_of, false);
    // The helper runs two scans, so reading every block in both would come to twice the block
    // count. Staying below that shows that blocks were left unread.
    EXPECT_LT(reader->BlocksDecompressed() - before, 2 * reader->BlockCount());
  }
}

// The lines the request skips are left out as the collecting scan leaves
// them out, on plain text and through a container's block plan.
TEST(ParallelSearchEach, LeavesOutTheLinesTheRequestSkips) {
  ScratchDir dir;
  const std::string text = FewShapesLog();
  const std::string path = dir.Write("skip.log", text);
  SidecarBuilder::BuildAsync(path, 0, core::NewlineStyle::Lf, 256, std::nullopt, 4'096, {});
  ASSERT_TRUE(ExtraSections::Build(path + ".tnkz", std::nullopt, {}).Written);
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(path + ".tnkz");
  ASSERT_TRUE(reader);
  core::MemoryByteSource plain(text);
  const test::Reference reference(text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  const LineOf line_of = [&](int64_t offset) { return reference.LineOf(offset); };
  // Line numbers count from 0, and 1,777 is odd, so the hits alternate between even and odd lines:
  // nine fall on even lines and eight on odd ones.
  const LineSkip odd = [](int64_t line) { return line % 2 == 1; };
  const SearchOptions options{"QXZRARE", false, false, {}};
  // The plain source takes the sharded road and the container the road of its block plan; the skip
  // has to hold on both.
  for (core::IByteSource* source :
       {static_cast<core::IByteSource*>(&plain), static_cast<core::IByteSource*>(&*reader)}) {
    for (int32_t shards : {1, 4}) {
      SCOPED_TRACE(shards);
      const int64_t all = ExpectSameAsCollected(*source, 0, TextEncoding::Utf8(), options, shards, line_of, false);
      const int64_t kept =
          ExpectSameAsCollected(*source, 0, TextEncoding::Utf8(), options, shards, line_of, false, odd);
      // With both bounds the test cannot pass on a skip that drops every hit or on one that is
      // ignored.
      EXPECT_GT(kept, 0);
      EXPECT_LT(kept, all);
    }
  }
}

}  // namespace
}  // namespace tarnik::qor
