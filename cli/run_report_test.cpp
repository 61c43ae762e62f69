/*
 * Checks the report wording character by character in both languages, along with which lines
 * appear and in what order. The tests fill InvestigationResult and StageTiming by hand and run no
 * search, so times, counts and reasons are chosen to show rounding, digit grouping and each
 * branch. Because whole lines are compared, any change of wording in RunReport has to be made here
 * too.
 */
#include "cli/run_report.h"

#include <gtest/gtest.h>

namespace tarnik::qor::cli {
namespace {

using qor::GrepStage;
using qor::HeadStage;
using investigation::InvestigationResult;
using qor::MakeStage;
using qor::RereadReason;
using qor::StageRead;
using investigation::StageTiming;

// Builds a timing with the fields every stage needs; tests set Reason, Context and the range
// counts afterwards where a note uses them. Seconds are converted to whole nanoseconds, the
// fraction beyond that being cut off.
StageTiming Timing(qor::StagePtr stage, double seconds, StageRead read = StageRead::None) {
  StageTiming t;
  t.Stage = std::move(stage);
  t.Elapsed = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  t.Read = read;
  return t;
}

// Default-made entries are enough, since the report asks the result for its count and does not
// look into a hit. Hits and Lines are given the same length.
InvestigationResult Hits(size_t n) {
  InvestigationResult r;
  r.Hits.resize(n);
  r.Lines.resize(n);
  return r;
}

TEST(RunReport, SingleStageHasNoStageListAndNoNotes) {
  InvestigationResult r = Hits(1204);
  // Ranges would earn a note in a longer pipeline; here it shows that a lone stage gets neither a
  // note nor a stage list. The seconds in the summary come from the argument 0.844, not from this
  // timing.
  r.Timings = {Timing(MakeStage<GrepStage>("ERROR"), 0.84, StageRead::Ranges)};
  EXPECT_EQ(RunReport::PipelineLines(r, false, 0.844, 0, false),
            (std::vector<std::string>{"zkt: 1,204 results (0.84s, .tnkz reused)"}));
  EXPECT_EQ(RunReport::PipelineLines(r, true, 0.844, 0, true),
            (std::vector<std::string>{"zkt: 1,204 件（0.84 秒・.tnkz 作成）"}));
}

TEST(RunReport, StageListAndNotesInOrder) {
  InvestigationResult r = Hits(3);
  r.Notices = {{"注意", "a notice"}};
  StageTiming first = Timing(MakeStage<GrepStage>("ERROR", GrepStage::Options{.Context = 3}), 0.61);
  StageTiming reread =
      Timing(MakeStage<GrepStage>("disk", GrepStage::Options{.IgnoreCase = true}), 0.24, StageRead::Ranges);
  reread.Reason = RereadReason::Context;
  reread.Context = 3;
  reread.RangeCount = 1234;
  // Three and a half times 1,048,576 bytes, to be printed as "3.5 MB".
  reread.RangeBytes = 3 * 1048576 + 524288;
  StageTiming joined = Timing(MakeStage<GrepStage>("x"), 0.05, StageRead::Joined);
  joined.Context = 2;
  // This stage read nothing, so it adds "0.0" to the stage list but no note of its own.
  StageTiming head = Timing(MakeStage<HeadStage>(5), 0.0);
  r.Timings = {first, reread, joined, head};
  // The first grep has a context of 3 too, but no note, because its Read is None. The block part
  // is missing from the stage 2 line, as BlocksDecompressed was left at its default.
  EXPECT_EQ(RunReport::PipelineLines(r, false, 0.9, 0, false),
            (std::vector<std::string>{
                "zkt: a notice",
                "zkt: 3 results (0.90s, .tnkz reused; stages 0.6/0.2/0.1/0.0s)",
                "zkt: stage 2 (disk -i) re-read ranges of the .tnkz because it also looks at ±3 lines around the "
                "previous hits (1,234 ranges, 3.5 MB, 0.2s)",
                "zkt: stage 3 (x) matched ±2 lines around the previous hits by line numbers, using a full search for "
                "this term (no ranges re-read)",
            }));
  // With a count set, the stage 2 line gains its block part; the Japanese run checks it, and also
  // that the notice switches language.
  r.Timings[1].BlocksDecompressed = 12000;
  EXPECT_EQ(RunReport::PipelineLines(r, false, 0.9, 0, true),
            (std::vector<std::string>{
                "zkt: 注意",
                "zkt: 3 件（0.90 秒・.tnkz 再利用・段ごと 0.6/0.2/0.1/0.0 秒）",
                "zkt: 2段目（disk -i）は前段の前後 ±3 行も見るため、.tnkz の範囲を読み直しました（範囲 1,234 個・3.5 MB・ブロック "
                "12,000 個を展開・0.2 秒）",
                "zkt: 3段目（x）は、前段の前後 ±2 行を、この語を全文で探した結果と行番号で突き合わせました（範囲は読み直していません）",
            }));
}

TEST(RunReport, RereadReasons) {
  struct Case {
    RereadReason reason;
    const char* en;
    const char* ja;
  };
  // RereadReason::Context is not in this table because its text includes the number of lines; the
  // stage list test above covers it. None and Unsupported are expected to read the same.
  const Case cases[] = {
      {RereadReason::NoTexts, "the text of the previous hits was not kept (too much text, or very long lines)",
       "前段の本文を持っていない（本文が多すぎる・とても長い行がある）ため"},
      {RereadReason::Blocks, "it searches inside the blocks (-range)", "ブロック（-range）の中を探すため"},
      {RereadReason::None, "this encoding / term cannot be matched on the kept text the same way",
       "この文字コード・語では前段の本文から同じ判定ができないため"},
      {RereadReason::Unsupported, "this encoding / term cannot be matched on the kept text the same way",
       "この文字コード・語では前段の本文から同じ判定ができないため"},
  };
  for (const Case& c : cases) {
    StageTiming t;
    t.Reason = c.reason;
    EXPECT_EQ(RunReport::RereadWhy(t, false), c.en);
    EXPECT_EQ(RunReport::RereadWhy(t, true), c.ja);
  }
}

TEST(RunReport, LimitMessagesFollowTheNotesHitLimitFirst) {
  InvestigationResult r = Hits(0);
  r.Truncated = true;
  r.HitLimitReached = true;
  r.TallyLimitReached = true;
  // There are no timings here, so the summary has no stage list and the three lines are the
  // summary and the two limit messages.
  std::vector<std::string> lines = RunReport::PipelineLines(r, false, 0.0, 1000, false);
  // ASSERT rather than EXPECT: the indexing below must not run on a shorter vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "zkt: 0 results (0.00s, .tnkz reused)");
  EXPECT_EQ(lines[1],
            "zkt: The search reached the maximum number of hits (1,000) and was cut off. The output is incomplete. The "
            "search stops as soon as the limit is reached, so lines stay in order but hits may be missing in between. "
            "Narrow the search, or change the limit with -limit (-limit 0 = unlimited; also in the app settings).");
  EXPECT_EQ(lines[2], "zkt: The tally reached the limit of 200,000 distinct values and was cut off. The output is incomplete.");
  std::vector<std::string> ja = RunReport::PipelineLines(r, false, 0.0, 1000, true);
  EXPECT_EQ(ja[2], "zkt: 集計の値の種類が上限（200,000 種）に達したので打ち切りました。出力は不完全です");
  EXPECT_TRUE(ja[1].starts_with("zkt: 検索が最大ヒット数（1,000 件）に達したので打ち切りました。出力は不完全です。上限に達した"));

  // Cut off by neither limit: no message (the exit code still says so).
  r.HitLimitReached = r.TallyLimitReached = false;
  // Truncated is still true at this point, so the one remaining line is the summary.
  EXPECT_EQ(RunReport::PipelineLines(r, false, 0.0, 1000, false).size(), 1u);
}

TEST(RunReport, StreamingSummary) {
  // Two decimals, rounded: 12.345 is expected as 12.35, and 0.004 below as 0.00.
  EXPECT_EQ(RunReport::StreamingSummary(1234567, 12.345, false, false), "zkt: 1,234,567 results (12.35s, .tnkz reused)");
  EXPECT_EQ(RunReport::StreamingSummary(0, 0.004, true, true), "zkt: 0 件（0.00 秒・.tnkz 作成）");
}

// Lines the expression saw the head of only: one note at the very end,
// summed over the stages, and none when there were none.
TEST(RunReport, HeadOnlyLinesEndTheReportWithOneNote) {
  InvestigationResult r = Hits(2);
  // A full scan earns no note and the second stage's ranges earn one, so the report has four
  // lines: summary, stage 2 note, hit limit, head-only note. The counts 1,000 and 234 set below
  // must appear as one sum, 1,234.
  r.Timings = {Timing(MakeStage<GrepStage>("ERROR"), 0.5, StageRead::FullScan),
               Timing(MakeStage<GrepStage>("code=\\d+", GrepStage::Options{.Regex = true}), 0.25, StageRead::Ranges)};
  r.Timings[0].HeadOnlyLines = 1'000;
  r.Timings[1].HeadOnlyLines = 234;
  r.Truncated = true;
  r.HitLimitReached = true;
  const std::vector<std::string> en = RunReport::PipelineLines(r, false, 0.75, 10, false);
  ASSERT_EQ(en.size(), 4u);
  EXPECT_TRUE(en[2].starts_with("zkt: The search reached the maximum number of hits")) << en[2];
  EXPECT_EQ(en[3],
            "zkt: 1,234 lines longer than 64 KiB were searched in their first 64 KiB only, so a match further on in "
            "them is not found (-E, -w, and -i with a term that is not plain ASCII match within the first 65,536 "
            "bytes of a line)");
  const std::vector<std::string> ja = RunReport::PipelineLines(r, false, 0.75, 10, true);
  ASSERT_EQ(ja.size(), 4u);
  EXPECT_EQ(ja[3],
            "zkt: 64 KiB を超える行 1,234 行は先頭の 64 KiB だけを探しました。その先にある一致は見つかりません"
            "（-E・-w と、ASCII だけでない語の -i は、行の先頭 65,536 バイトの中だけで照合します）");
  // A count of one takes the singular sentence; called directly, the note has no "zkt: " prefix.
  EXPECT_EQ(RunReport::HeadOnlyNote(1, false),
            "1 line longer than 64 KiB was searched in its first 64 KiB only, so a match further on in it is not found "
            "(-E, -w, and -i with a term that is not plain ASCII match within the first 65,536 bytes of a line)");

  // With both counts at zero the last line goes and the other three stay.
  r.Timings[0].HeadOnlyLines = r.Timings[1].HeadOnlyLines = 0;
  EXPECT_EQ(RunReport::PipelineLines(r, false, 0.75, 10, false).size(), 3u);

  EXPECT_EQ(RunReport::StreamingLines(5, 1.0, false, 0, false),
            std::vector<std::string>{"zkt: 5 results (1.00s, .tnkz reused)"});
  // The expected note is built by HeadOnlyNote itself, so this checks its prefix and its place
  // after the summary; the wording is pinned above.
  EXPECT_EQ(RunReport::StreamingLines(5, 1.0, true, 1, true),
            (std::vector<std::string>{"zkt: 5 件（1.00 秒・.tnkz 作成）", "zkt: " + RunReport::HeadOnlyNote(1, true)}));
}

}  // namespace
}  // namespace tarnik::qor::cli
