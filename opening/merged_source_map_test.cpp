/*
 * Checks the map in two ways: against real containers built from files in a scratch folder, and
 * against a small hand-made map for the edge cases. The container tests build or append with the
 * merged test helpers, then hand the expected pieces to ExpectEveryLineMapsBack, which reopens the
 * container and walks it line by line. The expected pieces must be listed in merged order, with
 * their text as decoded UTF-8, because the running line number is derived from them.
 */
#include "opening/merged_source_map.h"

#include <gtest/gtest.h>

#include "container/document_access.h"
#include "opening/merged_sidecar.h"
#include "opening/merged_test_support.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using namespace merged_testing;
using Strings = std::vector<std::string>;

// The lines of a piece's text as the merged text holds them.
int64_t LineCount(const std::string& utf8) {
  // An unterminated last line counts as a line: "a\nb" gives 2, "a\n" gives 1 and empty text gives
  // 0.
  int64_t lines = 0;
  for (char c : utf8) lines += c == '\n';
  return lines + (!utf8.empty() && utf8.back() != '\n' ? 1 : 0);
}


// Every merged line must map to the piece it came from and to its own line
// number there.
void ExpectEveryLineMapsBack(const std::string& index, const std::vector<std::pair<std::string, std::string>>& pieces) {
  std::unique_ptr<core::DocumentSession> session = DocumentAccess::OpenTnkzOnly(index);
  ASSERT_TRUE(session);
  // No sources are passed, so the map has to come from the metadata stored in the container.
  std::optional<MergedSourceMap> map = MergedSourceMap::For(*session, index);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->Count(), static_cast<int32_t>(pieces.size()));
  // Runs on across the pieces, so each piece is expected to start where the lines of the ones
  // before it end.
  int64_t merged_line = 0;
  for (int32_t i = 0; i < map->Count(); ++i) {
    const auto& [name, text] = pieces[static_cast<size_t>(i)];
    EXPECT_EQ(map->Names()[static_cast<size_t>(i)], name);
    const int64_t lines = LineCount(text);
    // An empty piece holds no merged line, so only its name is checked, not its start.
    if (lines > 0) {
      EXPECT_EQ(map->FirstLineOf(i), merged_line) << name;
    }
    for (int64_t j = 0; j < lines; ++j, ++merged_line) {
      // ASSERT leaves the helper at the first wrong line; otherwise one shifted start would report
      // a failure for every line after it.
      const auto [found, within] = map->Locate(merged_line);
      ASSERT_EQ(found, name) << "merged line " << merged_line;
      ASSERT_EQ(within, j) << "merged line " << merged_line;
    }
  }
  // Catches lines that the container holds beyond those of the expected pieces, which the loop
  // above would not visit.
  EXPECT_EQ(merged_line, *session->Document().TotalLines());
  session->Dispose();
}

// Numbered("a", 2) gives "a 0\na 1\n". Each line is distinct and terminated.
std::string Numbered(const std::string& tag, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += tag + " " + std::to_string(i) + "\n";
  return out;
}

TEST(MergedSourceMap, EveryLineMapsBackToItsFileAndLine) {
  InFolder f;
  f.Write("a.log", Numbered("a", 700) + "no end");
  f.Write("empty.log", "");
  f.Write("b.log.gz", Gzip(Numbered("b", 333)));
  f.Write("s.log", ShiftJis(Numbered("日本", 120)));
  f.Write("z.zip", Zip({{"m1.log", Numbered("m1", 50)}, {"m2.log", "single"}}));
  // A plain file whose name holds the "!" that also joins an archive to its member; its name must
  // come back whole.
  f.Write("a!b.log", Numbered("bang", 3));
  const Strings files{"a.log", "empty.log", "b.log.gz", "s.log", "z.zip", "a!b.log"};
  // Small blocks and 256 lines per index step make the 1208 merged lines span several of each.
  BuildMerged(PiecesOf(files), "m.tnkz", 4096, 256);
  ExpectEveryLineMapsBack("m.tnkz", {{"a.log", Numbered("a", 700) + "no end"},
                                     {"empty.log", ""},
                                     {"b.log.gz", Numbered("b", 333)},
                                     {"s.log", Numbered("日本", 120)},
                                     {"z.zip!m1.log", Numbered("m1", 50)},
                                     {"z.zip!m2.log", "single"},
                                     {"a!b.log", Numbered("bang", 3)}});
}

TEST(MergedSourceMap, AppendedFilesMapBackThroughTheirOffsets) {
  InFolder f;
  f.Write("a.log", Numbered("a", 900));  // beyond one block: appending keeps blocks
  f.Write("b.log", Numbered("b", 10) + "tail");
  f.Write("c.log", Numbered("c", 40));
  f.Write("d.log", "d");
  BuildMerged(PiecesOf({"a.log", "b.log"}), "m.tnkz", 4096, 256, "spec");
  // The appended records carry no first line, so For has to derive the starts of c.log and d.log
  // from their offsets. The expected starts are 0, 900, 911 and 951, since "tail" makes b.log 11
  // lines long.
  ASSERT_TRUE(AppendUnderLock("m.tnkz", {"c.log", "d.log"}, "spec"));
  ExpectEveryLineMapsBack("m.tnkz", {{"a.log", Numbered("a", 900)},
                                     {"b.log", Numbered("b", 10) + "tail"},
                                     {"c.log", Numbered("c", 40)},
                                     {"d.log", "d"}});
}

TEST(MergedSourceMap, OneInputNeedsNoMapUnlessItIsAMember) {
  InFolder f;
  f.Write("one.log", "x\n");
  f.Write("z.zip", Zip({{"m.log", "m\n"}}));
  BuildMerged(PiecesOf({"one.log"}), "one.tnkz");
  BuildMerged(PiecesOf({"z.zip"}), "member.tnkz");
  std::unique_ptr<core::DocumentSession> one = DocumentAccess::OpenTnkzOnly("one.tnkz");
  std::unique_ptr<core::DocumentSession> member = DocumentAccess::OpenTnkzOnly("member.tnkz");
  ASSERT_TRUE(one && member);
  EXPECT_FALSE(MergedSourceMap::For(*one, "one.tnkz"));
  // An empty list that is present does not fall back to the metadata.
  EXPECT_FALSE(MergedSourceMap::For(*one, "one.tnkz", std::vector<SidecarSource>{}));
  const std::optional<MergedSourceMap> map = MergedSourceMap::For(*member, "member.tnkz");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Names(), Strings{"z.zip!m.log"});
  one->Dispose();
  member->Dispose();
}

TEST(MergedSourceMap, LookupsAtTheEdges) {
  // Piece "b" is empty and shares start 5 with "c", so no line leads to it, though FirstLineOf(1)
  // still answers 5.
  const MergedSourceMap map({"a", "b", "c"}, {2, 5, 5});
  struct Case {
    int64_t line;
    int32_t index;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {5, 2}, {100, 2}};
  for (const Case& c : cases) EXPECT_EQ(map.IndexOf(c.line), c.index) << c.line;
  EXPECT_EQ(map.Locate(0).second, -2);  // before the first start: the first piece
  EXPECT_EQ(map.Locate(7).first, "c");
  EXPECT_EQ(map.Locate(7).second, 2);
  // Indexes outside 0 to 2 are clamped: -4 reads the first start and 9 the last.
  EXPECT_EQ(map.FirstLineOf(-4), 2);
  EXPECT_EQ(map.FirstLineOf(1), 5);
  EXPECT_EQ(map.FirstLineOf(9), 5);
  EXPECT_THROW(MergedSourceMap({}, {}), ArgumentError);
}

}  // namespace
}  // namespace tarnik::qor
