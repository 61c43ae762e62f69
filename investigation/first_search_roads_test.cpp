// The first search of a file, which the opening runs while it builds the
// container, against a later search of that container by the engine: both
// roads must find the same lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/compressed_byte_source.h"
#include "core/text/text_encoding.h"
#include "engine/engine_test_support.h"
#include "engine/parallel_search_service.h"
#include "engine/pipeline_stage.h"
#include "investigation/search_patterns.h"
#include "opening/first_search.h"
#include "opening/first_search_build.h"
#include "opening/text_shape.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

// The read-along grep meets a long line at its read block (ZK_BLOCK at
// start-up, small here), the later scan at a megabyte.
RunContext SmallBlocks() {
  RunContext context;
  context.Search.GrepBlock = 65'536;
  return context;
}

struct RoadText {
  const char* name;
  std::string bytes;  // the file as written
  core::CodePage code_page = core::CodePage::Utf8;  // as the opening detects it
};

std::vector<RoadText> RoadTexts() {
  std::vector<RoadText> texts;
  texts.push_back({"PlainLf", test::RoadLog(400, "")});
  texts.push_back({"Crlf", test::RoadLog(300, "\r") + "two CRs ERROR\r\r\nx\r\n\r\nlast ERROR without end\r"});
  texts.push_back(
      {"EucJp",
       core::TextEncoding::ForCodePage(core::CodePage::EucJp).Encode("大阪 info\n" + test::RoadLog(200, " 大阪の東京")),
       core::CodePage::EucJp});
  std::string wide = test::RoadLog(50, "");
  wide += std::string(70'000, 'a') + " ERROR code 123 past the window\n";
  wide += "ERROR code 777 at the head " + std::string(70'000, 'b') + "\n";
  wide += std::string(200'000, 'c') + " Error\n" + test::RoadLog(50, "") + "tail ERROR code 5";
  texts.push_back({"LinesPastTheWindow", wide});
  std::string huge = test::RoadLog(40, "");
  huge += "ERROR code 999 " + std::string(1'200'000, 'd') + " Error end\n";
  huge += std::string(1'100'000, 'e') + " ERROR code 321\r\n" + test::RoadLog(40, "\r");
  texts.push_back({"MegabyteLines", huge});
  texts.push_back({"ShiftJis",
                   core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode("東京 ERROR code 12\n" +
                                                                                   test::RoadLog(300, " 東京")),
                   core::CodePage::ShiftJis});
  return texts;
}

struct RoadQuery {
  const char* name;
  GrepStage grep;
  int32_t limit = 0;
};

std::vector<RoadQuery> RoadQueries() {
  return {
      {"Literal", GrepStage("ERROR")},
      {"FoldedLiteral", GrepStage("error", {.IgnoreCase = true})},
      {"ExpressionWithLiteral", GrepStage("ERR(OR)? code \\d+", {.Regex = true})},
      {"ExpressionWithoutLiteral", GrepStage("\\d{3}$", {.Regex = true})},
      {"WholeWord", GrepStage("code", {.Word = true})},
      {"Inverted", GrepStage("ERROR", {.Invert = true})},
      {"InvertedExpression", GrepStage("E.R", {.Regex = true, .Invert = true})},
      {"LiteralEndingInCr", GrepStage("code 1\r")},
      {"Limited", GrepStage("ERROR"), 3},
      {"LimitedExpression", GrepStage("info|Error", {.Regex = true}), 5},
  };
}

// The first search of a file builds its container while it greps; a later
// search scans that container. Both must find the same lines, with the same
// numbers and texts, and cut a limited search off alike, and the container
// must hold the file's bytes.
TEST(FirstSearchBuild, TheReadAlongSearchFindsWhatALaterScanOfItsContainerFinds) {
  const RunContext small_blocks = SmallBlocks();
  ScratchDir dir;
  for (const RoadText& text : RoadTexts()) {
    const std::string path = dir.Path() + "/" + text.name + ".log";
    std::ofstream(path, std::ios::binary) << text.bytes;
    const TextShape shape = TextShape::Of(path);
    const core::TextEncoding& encoding = *shape.Encoding;
    ASSERT_EQ(encoding.CodePage(), text.code_page) << text.name;
    for (const RoadQuery& query : RoadQueries()) {
      SCOPED_TRACE(std::string(text.name) + " " + query.name);
      const std::string index = dir.Path() + "/" + text.name + "-" + query.name + ".tnkz";
      // The first search as the driver hands it to the opening.
      const FirstSearch search{SearchPatterns::OptionsOf(query.grep, 0, small_blocks.Search), query.grep.Invert,
                                query.limit};
      const std::optional<Prescan> first =
          FirstSearchBuild::ScanAndBuildAsync(path, index, search, {}, CancellationToken(), small_blocks);
      ASSERT_TRUE(first);

      std::unique_ptr<CompressedByteSource> container = CompressedByteSource::TryOpen(index);
      ASSERT_TRUE(container);
      std::string held(static_cast<size_t>(container->Length()), '\0');
      for (int64_t done = 0; done < container->Length();) {
        const int32_t n =
            container->Read(done, std::as_writable_bytes(std::span(held)).subspan(static_cast<size_t>(done)));
        ASSERT_GT(n, 0);
        done += n;
      }
      EXPECT_TRUE(held == text.bytes);

      const core::LineSeparator separator = ParallelSearchService::SeparatorOf(*container, encoding);
      const auto all = std::as_bytes(std::span(held.data(), held.size()));
      const LineOf line_of = [&](int64_t offset) {
        return separator.CountSeparators(all.subspan(static_cast<size_t>(shape.BomLength),
                                                     static_cast<size_t>(offset - shape.BomLength)));
      };
      const std::optional<int32_t> max_hits = query.limit > 0 ? std::optional<int32_t>(query.limit) : std::nullopt;
      // One shard when only the first hits in file order count, as callers do.
      const ScanHits later =
          ParallelSearchService::ScanAsync({.Source = *container,
                                            .Start = shape.BomLength,
                                            .Encoding = encoding,
                                            .Options = SearchPatterns::OptionsOf(query.grep, max_hits),
                                            .Shards = max_hits ? 1 : 3,
                                            .Lines = line_of,
                                            .Cancel = CancellationToken(),
                                            .Invert = query.grep.Invert},
                                           int64_t{1} << 30);
      container->Dispose();

      EXPECT_EQ(first->Hits, later.Offsets);
      EXPECT_EQ(first->Lines, later.Lines);
      EXPECT_EQ(first->Truncated, later.Truncated);
      ASSERT_TRUE(first->Texts);
      if (later.Texts) {
        EXPECT_EQ(*first->Texts, *later.Texts);
      } else {
        // Only the head of a line of a megabyte or more is at hand.
        EXPECT_EQ(std::string(text.name), "MegabyteLines");
      }
    }
  }
}

}  // namespace
}  // namespace tarnik::qor::investigation
