#include "investigation/first_search_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "container/compressed_byte_source.h"
#include "container/text/sequential_text_source.h"
#include "core/text/text_encoding.h"
#include "engine/parallel_search_service.h"
#include "investigation/io_support.h"
#include "investigation/pushed_byte_source.h"
#include "investigation/search_patterns.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

// Hands its text out in small blocks and shares each with the search
// without a copy, as the source of many files does with its maps. Each
// shared block has an owner that counts itself while it lives; the count
// seen when the build verifies the text tells whether every reader of the
// shared bytes had let go of them by then.
class SharingSource final : public ISequentialTextSource {
 public:
  explicit SharingSource(std::string text) : text_(std::move(text)) {}

  PushedByteSource* Pushed = nullptr;
  int LiveAtVerify = -1;

  // Fills the destination unless the text ends, sharing it in small blocks.
  int32_t ReadBlock(std::span<std::byte> destination) override {
    size_t written = 0;
    while (written < destination.size() && at_ < text_.size()) {
      const size_t n = std::min({destination.size() - written, size_t{65'536}, text_.size() - at_});
      std::memcpy(destination.data() + written, text_.data() + at_, n);
      std::shared_ptr<std::atomic<int>> live = live_;
      live->fetch_add(1);
      std::shared_ptr<const void> owner(new int(0), [live](int* p) {
        live->fetch_sub(1);
        delete p;
      });
      Pushed->PushShared(std::move(owner), std::as_bytes(std::span(text_.data() + at_, n)));
      at_ += n;
      written += n;
    }
    return static_cast<int32_t>(written);
  }
  int64_t CompressedPosition() const override { return static_cast<int64_t>(at_); }
  int64_t CompressedLength() const override { return static_cast<int64_t>(text_.size()); }
  SidecarSource Source() const override {
    SidecarSource source;
    source.Kind = "plain";
    source.Name = "shared.log";
    return source;
  }
  bool NeedsWholeCrc() const override { return false; }
  void VerifyComplete(int64_t, uint32_t, const SuffixCrc&) override { LiveAtVerify = live_->load(); }

 private:
  std::string text_;
  size_t at_ = 0;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// A source may judge the bytes it shared (a file cut short under its map)
// only once nobody reads them any more: the search over them is finished
// before the build verifies the text, and so before the container is
// complete. The hits are those of the whole text.
TEST(FirstSearchBuild, TheSearchOverSharedBytesHasLetGoOfThemWhenTheTextIsVerified) {
  ScratchDir dir;
  std::string text;
  int64_t expected = 0;
  for (int i = 0; i < 40'000; ++i) {
    const bool hit = i % 7 == 3;
    text += std::to_string(i) + (hit ? " ERROR here\n" : " fine\n");
    expected += hit;
  }
  SharingSource source(text);
  const std::optional<Prescan> prescan = FirstSearchBuild::BuildAndScanAsync(
      source, dir.Path() + "/shared.tnkz", GrepStage("ERROR"), 0, std::nullopt, CancellationToken(), nullptr,
      [&](PushedByteSource& pushed) { source.Pushed = &pushed; });
  EXPECT_EQ(source.LiveAtVerify, 0);
  ASSERT_TRUE(prescan);
  EXPECT_EQ(static_cast<int64_t>(prescan->Hits.size()), expected);
}

// ---- The read-along road against the later road ----

// The read-along grep meets a long line at its read block (ZK_BLOCK at
// start-up, small here), the later scan at a megabyte.
RunContext SmallBlocks() {
  RunContext context;
  context.Search.GrepBlock = 65'536;
  return context;
}

std::string Lines(int n, const std::string& extra) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "2024-05-0" + std::to_string(i % 9 + 1) + " " + (i % 7 == 0 ? "ERROR" : "info") + " code " +
         std::to_string(i * 37 % 1000) + (i % 11 == 0 ? " Error again" : "") + extra + "\n";
    if (i % 13 == 0) s += "\n";
  }
  return s;
}

struct RoadText {
  const char* name;
  std::string bytes;  // the file as written
  core::CodePage code_page = core::CodePage::Utf8;  // as the opening detects it
};

std::vector<RoadText> RoadTexts() {
  std::vector<RoadText> texts;
  texts.push_back({"PlainLf", Lines(400, "")});
  texts.push_back({"Crlf", Lines(300, "\r") + "two CRs ERROR\r\r\nx\r\n\r\nlast ERROR without end\r"});
  texts.push_back(
      {"EucJp",
       core::TextEncoding::ForCodePage(core::CodePage::EucJp).Encode("大阪 info\n" + Lines(200, " 大阪の東京")),
       core::CodePage::EucJp});
  std::string wide = Lines(50, "");
  wide += std::string(70'000, 'a') + " ERROR code 123 past the window\n";
  wide += "ERROR code 777 at the head " + std::string(70'000, 'b') + "\n";
  wide += std::string(200'000, 'c') + " Error\n" + Lines(50, "") + "tail ERROR code 5";
  texts.push_back({"LinesPastTheWindow", wide});
  std::string huge = Lines(40, "");
  huge += "ERROR code 999 " + std::string(1'200'000, 'd') + " Error end\n";
  huge += std::string(1'100'000, 'e') + " ERROR code 321\r\n" + Lines(40, "\r");
  texts.push_back({"MegabyteLines", huge});
  texts.push_back({"ShiftJis",
                   core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode("東京 ERROR code 12\n" +
                                                                                   Lines(300, " 東京")),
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
    const io_support::TextShape shape = io_support::TextShape::Of(path);
    const core::TextEncoding& encoding = *shape.Encoding;
    ASSERT_EQ(encoding.CodePage(), text.code_page) << text.name;
    for (const RoadQuery& query : RoadQueries()) {
      SCOPED_TRACE(std::string(text.name) + " " + query.name);
      const std::string index = dir.Path() + "/" + text.name + "-" + query.name + ".tnkz";
      const std::optional<Prescan> first =
          FirstSearchBuild::ScanAndBuildAsync(path, index, query.grep, query.limit, {}, CancellationToken(),
                                              small_blocks);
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
      const ScanHits later = ParallelSearchService::ScanAsync(
          *container, shape.BomLength, encoding, SearchPatterns::OptionsOf(query.grep, max_hits), max_hits ? 1 : 3,
          line_of, int64_t{1} << 30, CancellationToken(), query.grep.Invert);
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
