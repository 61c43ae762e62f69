/*
 * Pins the hand-off's byte layout, the choice of what a run hands over, and the creation of the
 * file. The layout tests compare Encoded with bytes spelled out through Hex, and the selection
 * tests feed From with snapshots built by hand. The file tests point TMPDIR at a scratch folder.
 * Some of them also change the umask or the working directory, which belong to the whole process,
 * and put them back before checking results.
 */
#include "cli/gui_handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <regex>

#include "app/scoped_environment_test_support.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GuiHandoff and outside the unnamed one. Pairs and sequences are printed by size only: two
// hand-offs that differ just in their contents look alike in a failure message.
void PrintTo(const GuiHandoff& h, std::ostream* out) {
  *out << "GuiHandoff { Stages = [";
  for (const HandoffStage& s : h.Stages) {
    *out << " {" << (s.Truncated ? "truncated" : "complete") << ", hits";
    for (int64_t v : s.Hits) *out << " " << v;
    *out << ", lines";
    for (int64_t v : s.Lines) *out << " " << v;
    *out << "}";
  }
  *out << " ], Tally = " << (h.Tally ? h.Tally->ToString() : "null") << ", Pairs = " << (h.Pairs ? h.Pairs->size() : 0)
       << (h.Pairs ? "" : " (null)") << ", Sequences = " << (h.Sequences ? h.Sequences->size() : 0)
       << (h.Sequences ? "" : " (null)") << ", SourceLength = " << h.SourceLength << ", TotalLines = " << h.TotalLines
       << ", ElapsedTicks = " << h.ElapsedTicks << " }";
}

namespace {

using namespace investigation;

// Bytes from hexadecimal digits; blanks only group them for the reader.
std::string Hex(std::string_view digits) {
  std::string bytes;
  // -1 means that no first digit is waiting. For "5A" the 5 is kept, then A completes the byte as
  // 5 * 16 + 10 = 90. Digits must come in pairs, since a single one left at the end adds no byte.
  int high = -1;
  for (char c : digits) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

// Encodes in memory. The layout tests compare this with literal bytes, and the file test uses it
// as the expected file content.
std::string Encoded(const GuiHandoff& handoff) {
  core::StringOutputStream out;
  GuiHandoff::Write(handoff, out);
  return out.Contents();
}

StageSnapshot Snapshot(std::vector<int64_t> hits, std::vector<int64_t> lines, bool truncated = false) {
  StageSnapshot s;
  s.Hits = std::move(hits);
  s.Lines = std::move(lines);
  s.Truncated = truncated;
  return s;
}

// Sets the optional list even when the vector is empty, so a result without snapshots has to be
// built directly instead.
InvestigationResult WithSnapshots(std::vector<StageSnapshot> snapshots) {
  InvestigationResult result;
  result.Stages = std::move(snapshots);
  return result;
}

StagePtr Grep(std::string pattern, bool ignore_case = false, bool regex = false) {
  return MakeStage<GrepStage>(std::move(pattern), GrepStage::Options{.IgnoreCase = ignore_case, .Regex = regex});
}

// The numeric fields differ from one another, so two fields written in the wrong order show up in
// the bytes. The second value is 100 two-byte characters, 200 bytes, which is past the 127 that
// fit a one-byte length.
TallyResult SmallTally() {
  TallyResult tally;
  tally.Top = {{"x", 2}};
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "é";
  tally.Top.push_back({accented, 1});
  tally.TotalMatches = 3;
  tally.ScannedLines = 5;
  tally.UniqueValues = 2;
  tally.OtherCount = 0;
  tally.Truncated = true;
  tally.DroppedMatches = 4;
  return tally;
}

TEST(GuiHandoff, LayoutOfStagesWithoutFollowingResult) {
  GuiHandoff handoff;
  handoff.Stages = {{{0, 20}, {0, 2}, false}, {{20}, {2}, true}};
  handoff.SourceLength = 45;
  handoff.TotalLines = 4;
  handoff.ElapsedTicks = 1234;
  // The bytes are written by hand, lowest byte first, so a change of field order or width fails
  // here. For example, 1234 is 4 * 256 + 210, hence D2 04.
  EXPECT_EQ(Encoded(handoff), Hex("5A4B5148 01000000"          // magic, version
                                  "2D00000000000000"           // source length 45
                                  "0400000000000000"           // total lines 4
                                  "D204000000000000"           // elapsed 1234
                                  "02000000"                   // two stages
                                  "00 02000000"                // not truncated, two hits
                                  "0000000000000000 1400000000000000"  // offsets 0, 20
                                  "0000000000000000 0200000000000000"  // lines 0, 2
                                  "01 01000000"                // truncated, one hit
                                  "1400000000000000 0200000000000000"
                                  "00"                         // no tally
                                  "00"));                      // nothing follows
}

TEST(GuiHandoff, LayoutOfTallyPairsAndSequences) {
  GuiHandoff tally;
  tally.Stages = {{{7}, {1}, false}};
  tally.Tally = SmallTally();
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  const std::string head = Hex("5A4B5148 01000000 0000000000000000 0000000000000000 0000000000000000"
                               "01000000 00 01000000 0700000000000000 0100000000000000");
  // The length 200 is 1 * 128 + 72, and 72 with the continuation bit is C8, followed by 01. The
  // closing 00 is the kind byte, which is present after a tally too.
  EXPECT_EQ(Encoded(tally), head + Hex("01"                  // tally present
                                       "0300000000000000"    // total matches
                                       "0500000000000000"    // scanned lines
                                       "02000000"            // unique values
                                       "0000000000000000"    // other count
                                       "01"                  // truncated
                                       "0400000000000000"    // dropped matches
                                       "02000000"            // two entries
                                       "01 78 0200000000000000"  // "x" x 2
                                       "C801") +             // 200 bytes: two-byte length
                                    accented + Hex("0100000000000000"
                                                   "00"));

  GuiHandoff pairs;
  pairs.Stages = {{{7}, {1}, false}};
  pairs.Pairs = std::vector<OffsetLine>{{30, 3}, {7, 1}};
  // The leading 00 says there is no tally and the 01 selects pairs. Offset 30 stays ahead of 7,
  // since the encoding keeps the given order.
  EXPECT_EQ(Encoded(pairs), head + Hex("00 01 02000000"
                                       "1E00000000000000 0300000000000000"
                                       "0700000000000000 0100000000000000"));

  GuiHandoff sequences;
  sequences.Stages = {{{7}, {1}, false}};
  // The second sequence is empty on purpose: it must still appear, as a zero count with no pairs
  // after it.
  sequences.Sequences = std::vector<std::vector<OffsetLine>>{{{0, 0}, {7, 1}}, {}};
  EXPECT_EQ(Encoded(sequences), head + Hex("00 02 02000000"
                                           "02000000 0000000000000000 0000000000000000"
                                           "0700000000000000 0100000000000000"
                                           "00000000"));
}

TEST(GuiHandoff, FromTakesTheSnapshotsOfTheReplayedStages) {
  const StageSnapshot first = Snapshot({0, 20, 40}, {0, 2, 4}, true);
  const StageSnapshot second = Snapshot({0, 20}, {0, 2});
  // Only the tally is set, so the expected values cannot come from this snapshot's hits or lines.
  StageSnapshot tallied;
  tallied.Tally = SmallTally();
  StageSnapshot sorted = Snapshot({40, 0, 20}, {4, 0, 2});
  StageSnapshot sequences;
  sequences.Sequences = std::vector<std::vector<OffsetLine>>{{{0, 0}, {40, 4}}};
  const StageSnapshot empty;

  struct Case {
    std::string name;
    PipelineSpec spec;
    std::vector<StageSnapshot> snapshots;
    GuiHandoff expected;
  };
  // The totals 45, 5 and 99 have to match the arguments passed to From in the loop below.
  auto expect = [](std::vector<HandoffStage> stages) {
    GuiHandoff h;
    h.Stages = std::move(stages);
    h.SourceLength = 45;
    h.TotalLines = 5;
    h.ElapsedTicks = 99;
    return h;
  };
  std::vector<Case> cases;
  // Both stages are replayed, so both snapshots become stages, each with its own truncated flag,
  // and no following result is set.
  cases.push_back({"search and head", PipelineSpec({Grep("ERROR", true), MakeStage<HeadStage>(2)}),
                   {first, second},
                   expect({{{0, 20, 40}, {0, 2, 4}, true}, {{0, 20}, {0, 2}, false}})});
  {
    GuiHandoff h = expect({{{0, 20, 40}, {0, 2, 4}, true}});
    h.Tally = SmallTally();
    cases.push_back({"tally", PipelineSpec({Grep("ERROR"), MakeStage<UniqStage>("(\\w+)")}), {first, tallied}, h});
    // The tally comes from the stage directly after the last replayed one. The sort behind it adds
    // nothing, so the expected hand-off is the same as without it.
    cases.push_back({"tally, then a sort by count that is not carried",
                     PipelineSpec({Grep("ERROR"), MakeStage<UniqStage>("(\\w+)"), MakeStage<SortStage>("count")}),
                     {first, tallied, empty}, h});
  }
  {
    // Only the search becomes a stage. The sort's hits and lines are joined into pairs in sorted
    // order, 40, 0, 20, and are not put back into offset order.
    GuiHandoff h = expect({{{0, 20, 40}, {0, 2, 4}, true}});
    h.Pairs = std::vector<OffsetLine>{{40, 4}, {0, 0}, {20, 2}};
    cases.push_back({"sorted lines", PipelineSpec({Grep("ERROR"), MakeStage<SortStage>("id=(\\d+)")}),
                     {first, sorted}, h});
  }
  {
    GuiHandoff h = expect({{{0, 20, 40}, {0, 2, 4}, true}});
    h.Sequences = std::vector<std::vector<OffsetLine>>{{{0, 0}, {40, 4}}};
    cases.push_back({"sequences", PipelineSpec({Grep("ERROR"), MakeStage<SeqStage>(std::vector<std::string>{"a", "b"})}),
                     {first, sequences}, h});
  }
  // A format stage left aside between the search and the head: the head's
  // hits come from the third snapshot, not from the format stage's.
  cases.push_back({"format before a head",
                   PipelineSpec({Grep("(\\w+)=(\\d+)", false, true), MakeStage<FormatStage>("$1", false),
                                 MakeStage<HeadStage>(2)}),
                   {first, empty, second},
                   expect({{{0, 20, 40}, {0, 2, 4}, true}, {{0, 20}, {0, 2}, false}})});
  for (const Case& c : cases) {
    const std::optional<GuiHandoff> got = GuiHandoff::From(c.spec, WithSnapshots(c.snapshots), 45, 5, 99);
    // Stops the test on an empty result, which the next line would otherwise dereference.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// The first two cases fail on the snapshots themselves. The others have one snapshot for each
// stage, so their refusal has to come from the replay plan and not from the size check.
TEST(GuiHandoff, NoFileWhenTheViewerCannotTakeTheResult) {
  const StageSnapshot s = Snapshot({0}, {0});
  struct Case {
    std::string name;
    PipelineSpec spec;
    std::optional<std::vector<StageSnapshot>> snapshots;
  };
  const std::vector<Case> cases = {
      {"no snapshots", PipelineSpec({Grep("a")}), std::nullopt},
      {"fewer snapshots than stages", PipelineSpec({Grep("a"), MakeStage<HeadStage>(1)}), std::vector{s}},
      {"no leading search", PipelineSpec({MakeStage<SeqStage>(std::vector<std::string>{"a"})}), std::vector{s}},
      {"a mask", PipelineSpec({Grep("a"), MakeStage<MaskStage>("a", "b")}), std::vector{s, s}},
      {"a seq-range pair", PipelineSpec({MakeStage<SeqStage>(std::vector<std::string>{"a", "b"}), MakeStage<RangeStage>(9)}),
       std::vector{s, s}},
      {"a format stage the viewer applies",
       PipelineSpec({Grep("(a)", false, true), MakeStage<FormatStage>("$1", false)}), std::vector{s, s}},
  };
  for (const Case& c : cases) {
    InvestigationResult result;
    // Assigned directly because one case needs the list to be absent, not merely empty.
    result.Stages = c.snapshots;
    EXPECT_EQ(GuiHandoff::From(c.spec, result, 1, 1, 1), std::nullopt) << c.name;
  }
  // A format-all stage is left to the tool and does not stop the file.
  EXPECT_NE(GuiHandoff::From(PipelineSpec({Grep("(a)", false, true), MakeStage<FormatStage>("$1", true)}),
                             WithSnapshots({s, s}), 1, 1, 1),
            std::nullopt);
}

TEST(GuiHandoff, WriteTempMakesAPrivateNewFileInTheTemporaryFolder) {
  ScratchDir dir;
  app::ScopedEnvironment env({"TMPDIR"});
  env.Set("TMPDIR", dir.Path().c_str());
  GuiHandoff handoff;
  handoff.Stages = {{{0, 20}, {0, 2}, false}};
  handoff.SourceLength = 45;
  // The mode has to be 0600 under each mask. With mask 0 nothing is taken away by the system, so
  // the restriction must come from the creation call itself.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const mode_t previous = ::umask(mask);
    const std::string first = GuiHandoff::WriteTemp(handoff);
    // The same content written again must get a file of its own.
    const std::string second = GuiHandoff::WriteTemp(handoff);
    ::umask(previous);
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
      EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir.Path()));
      EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                   std::regex("zkq-open-[0-9a-f]{32}\\.zkqh")))
          << path;
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
      // too.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
      // Equal bytes also show that the encoder's buffer reached the disk before WriteTemp
      // returned.
      EXPECT_EQ(ScratchDir::Read(path), Encoded(handoff));
    }
  }
}

TEST(GuiHandoff, TheResultPathIsAlwaysFull) {
  ScratchDir dir;
  dir.Mkdir("relative");
  // The relative TMPDIR resolves only from inside the scratch folder. The old working directory is
  // restored before the checks, so the existence check passes only if the returned path does not
  // depend on it.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  app::ScopedEnvironment env({"TMPDIR"});
  env.Set("TMPDIR", "relative");
  // A default hand-off is valid input: no stages, no tally and kind 0 make a file of 38 bytes.
  GuiHandoff handoff;
  const std::string path = GuiHandoff::WriteTemp(handoff);
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(GuiHandoff, CountsMustFitTheFormatsFields) {
  // The limit is 2^31 - 1, tested on both sides. Only the number is passed, so no huge list is
  // needed.
  EXPECT_EQ(GuiHandoff::CountField(0), 0);
  EXPECT_EQ(GuiHandoff::CountField(2147483647u), 2147483647);
  EXPECT_THROW(GuiHandoff::CountField(2147483648u), UnsupportedError);
  // A hand-off whose hits and lines disagree is refused before any file is made.
  ScratchDir dir;
  app::ScopedEnvironment env({"TMPDIR"});
  env.Set("TMPDIR", dir.Path().c_str());
  GuiHandoff broken;
  // Two hits against one line number.
  broken.Stages = {{{0, 20}, {0}, false}};
  EXPECT_ANY_THROW(GuiHandoff::WriteTemp(broken));
  // An empty folder shows that the check ran ahead of the file's creation. This works because
  // TMPDIR points to a folder nothing else in the test writes to.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
}  // namespace tarnik::qor::cli
