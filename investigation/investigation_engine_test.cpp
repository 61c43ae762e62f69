/*
 * These tests run whole pipelines over small files and check three things: the result, the road
 * each stage took to its lines, and the notices and limits reported. Input writes the lines to a
 * scratch file, opens and indexes it, fixes the shard count, and records where each line starts,
 * so that expected offsets come from the data. The stage helpers build the pipeline and Input::Run
 * passes it to RunAsync. Expected values are either worked out by hand for tiny inputs or
 * recomputed by plain loops over the same lines. Since one answer can be reached by several roads,
 * many tests check StageTiming as well, because the lines alone would not show a wrong road.
 */
#include "investigation/investigation_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "container/compressed_byte_source.h"
#include "container/document_access.h"
#include "container/sidecar_builder.h"
#include "core/text/test_files.h"
#include "core/text/text_encoding.h"
#include "investigation/range_blocks.h"
#include "investigation/sequence_search.h"
#include "investigation/tally.h"
#include "investigation/text_stages.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

// ------------------------------------------------------------ fixtures

StagePtr Grep(std::string pattern, int32_t context = 0, bool invert = false, bool regex = false) {
  // The context given here matters to the search that follows: Grep("A", 1), Grep("B") keeps B
  // lines at most one line from an A. Invert and context are separate options, so an exclusion
  // usually has its width on the stage before it.
  return MakeStage<GrepStage>(std::move(pattern),
                              GrepStage::Options{.Regex = regex, .Invert = invert, .Context = context});
}
// Fixes context at 0 and invert at false, so a test that needs a regex with either of them has to
// call Grep with all four arguments.
StagePtr Regex(std::string pattern) { return Grep(std::move(pattern), 0, false, true); }
StagePtr Head(int32_t n) { return MakeStage<HeadStage>(n); }
StagePtr Tail(int32_t n) { return MakeStage<TailStage>(n); }
StagePtr Uniq(std::string key) { return MakeStage<UniqStage>(std::move(key)); }
StagePtr Sort(std::string key) { return MakeStage<SortStage>(std::move(key)); }
StagePtr Seq(std::vector<std::string> words) { return MakeStage<SeqStage>(std::move(words)); }
StagePtr Range(int32_t max_lines = RangeStage::kDefaultMaxLines) { return MakeStage<RangeStage>(max_lines); }
StagePtr Format(std::string tmpl, bool all = false) { return MakeStage<FormatStage>(std::move(tmpl), all); }

// A plain UTF-8 file opened as a session with its line index built in memory.
class Input {
 public:
  // Lines are written in the encoding of `code_page`.
  explicit Input(std::vector<std::string> lines, int32_t shards = 4, core::CodePage code_page = core::CodePage::Utf8)
      : lines_(std::move(lines)) {
    // The code page is used for writing only. Open gets nothing but the path, so the session
    // settles the encoding itself, and a test that depends on a legacy encoding should assert what
    // was found.
    const core::TextEncoding& encoding = core::TextEncoding::ForCodePage(code_page);
    std::string raw;
    for (const auto& l : lines_) {
      // Taken before the line is appended, so it is the offset of the line's first byte. Because
      // raw already holds encoded bytes, the offsets stay right for Shift_JIS, where a character's
      // length differs from UTF-8.
      starts_.push_back(static_cast<int64_t>(raw.size()));
      // UTF-8 lines are written byte for byte, so a "\r" at the end of a test line reaches the
      // file and makes that one line end in CRLF. The last line gets its "\n" too, which puts the
      // end of the text one byte past its content.
      raw += (code_page == core::CodePage::Utf8 ? l : encoding.Encode(l)) + "\n";
    }
    path_ = dir_ / "input.log";
    core::test_files::WriteFile(path_, raw);
    session_ = core::DocumentSession::Open(path_);
    // get() waits for the index and rethrows its errors here. RunAsync refuses a session without a
    // line index, so this has to come before any Run.
    session_->BuildIndexAsync().get();
    // Pinned so that results do not depend on the machine. A test that names the exact hits kept
    // under a limit asks for one shard, since several shards share the limit and may keep
    // different ones.
    DocumentAccess::StateOf(*session_).SetShardCount(shards);
  }
  // Disposes while the other members are still alive. They are then destroyed in reverse order of
  // declaration, session_ first and dir_ last, so the directory outlives the session opened on a
  // file in it.
  ~Input() { session_->Dispose(); }

  core::DocumentSession& Session() { return *session_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  int64_t Start(int64_t line) const { return starts_[static_cast<size_t>(line)]; }
  // Keeps the order of its argument, which lets it check the hits of a sorted result as well as
  // ascending ones.
  std::vector<int64_t> Starts(const std::vector<int64_t>& lines) const {
    std::vector<int64_t> out;
    for (int64_t l : lines) out.push_back(Start(l));
    return out;
  }
  // The plain reference for a search: zero-based line numbers, ascending because the lines are
  // visited in file order.
  std::vector<int64_t> Where(const std::function<bool(const std::string&)>& keep) const {
    std::vector<int64_t> out;
    for (size_t i = 0; i < lines_.size(); ++i)
      if (keep(lines_[i])) out.push_back(static_cast<int64_t>(i));
    return out;
  }

  struct Options {
    std::optional<int32_t> limit;
    // 64 MiB, enough for these logs, so hit texts are held unless a test lowers it. RunOptions
    // itself starts at 0, which holds none; a test that calls RunAsync directly with {} therefore
    // takes the roads without texts.
    int64_t budget = 64 << 20;
    // Borrowed, not owned: the Prescan has to live until Run returns.
    const Prescan* prescan = nullptr;
    InvestigationEngine::SkipLine skip;
    InvestigationEngine::PartOf part_of;
    // On here but off in RunOptions, so tests may look into r.Stages without asking for it. Switch
    // it off to cover a run in which no stage result has to be kept.
    bool snapshots = true;
    bool join = true;
  };
  // Uses the one session again on each call, so a test can compare several pipelines over the same
  // index. OnProgress is left unset, and a test that wants the progress lines calls RunAsync
  // itself.
  InvestigationResult Run(std::vector<StagePtr> stages, const Options& o) {
    const PipelineSpec spec(std::move(stages));
    return InvestigationEngine::RunAsync(*session_, spec,
                                         {.HitLimit = o.limit,
                                          .KeepStageSnapshots = o.snapshots,
                                          .TextBudget = o.budget,
                                          .BuildHits = o.prescan,
                                          .IsSkipped = o.skip,
                                          .PartOfLine = o.part_of,
                                          .Context = {.Join = o.join}},
                                         {});
  }
  InvestigationResult Run(std::vector<StagePtr> stages) { return Run(std::move(stages), Options{}); }

 private:
  // Must stay declared before session_: members are destroyed in reverse order, and the session's
  // file lies in this directory.
  ScratchDir dir_;
  std::string path_;
  std::vector<std::string> lines_;
  std::vector<int64_t> starts_;
  std::unique_ptr<core::DocumentSession> session_;
};

// Case-sensitive substring test, the reference for what a literal Grep finds.
bool Has(const std::string& s, const std::string& w) { return s.find(w) != std::string::npos; }

// A log whose lines carry a time, a level, a user and some words.
std::vector<std::string> GeneratedLog(size_t n, uint32_t seed) {
  // A fixed seed repeats the log from run to run. The language does not fix the order of the rng()
  // calls inside one expression, though, so another compiler may give other lines. Tests should
  // compute what they expect from the returned lines rather than write counts down.
  std::mt19937 rng(seed);
  const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
  const char* words[] = {"login", "work", "timeout", "logout", "retry", "ok"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    // Times run from 0 to 4999 and users from u0 to u39, so a few thousand lines are sure to
    // repeat both, which sorts and tallies need for ties and counts. INFO fills three of the six
    // level slots; WARN, ERROR and DEBUG have one each.
    std::string line = "t=" + std::to_string(rng() % 5000) + " lvl=" + levels[rng() % 6] + " user=u" +
                       std::to_string(rng() % 40);
    // Zero to two words, so some lines end right after the user. Code that cuts the user out must
    // cope with no space following it.
    const int count = static_cast<int>(rng() % 3);
    for (int k = 0; k < count; ++k) line += std::string(" ") + words[rng() % 6];
    lines.push_back(line);
  }
  return lines;
}

// ------------------------------------------------------------ set-up

TEST(InvestigationEngine, RefusesABadPipelineAndAnUnindexedInput) {
  Input input({"a", "b"});
  try {
    // A tally with no search ahead of it breaks the order rules. The refusal names the stage by
    // its position, counted from 1, and by its text.
    input.Run({Uniq("(a)")});
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "spec");
    EXPECT_EQ(std::string(e.what()), "1 段目（-uniq (a)）: 先に検索語を書いてください（ファイル全体の集計は受け付けません）");
  }
  ScratchDir dir;
  const std::string path = dir / "raw.log";
  core::test_files::WriteFile(path, "x\n");
  // Opened but not indexed: BuildIndexAsync is left out on purpose. The pipeline itself is valid,
  // so the error can come only from the missing line index.
  auto session = core::DocumentSession::Open(path);
  try {
    InvestigationEngine::RunAsync(*session, PipelineSpec({Grep("x")}), {}, {});
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()), "session is not indexed");
  }
  session->Dispose();
}

TEST(InvestigationEngine, OneTimingAndSnapshotPerStageAndProgressLines) {
  Input input(GeneratedLog(500, 1));
  std::vector<std::string> progress;
  // The ERROR hits are cut to 3, their users are tallied, and the last row of the ranking is kept.
  // Tail therefore works on ranking rows here, not on lines, which is why Count() is 1 however
  // many users the three hits had.
  const PipelineSpec spec({Grep("lvl=ERROR"), Head(3), Uniq("user=(u\\d+)"), Tail(1)});
  InvestigationResult r = InvestigationEngine::RunAsync(
      input.Session(), spec,
      {.OnProgress = [&](const std::string& line) { progress.push_back(line); },
       .KeepStageSnapshots = true,
       .TextBudget = 1 << 20},
      {});
  EXPECT_EQ(r.Timings.size(), 4u);
  ASSERT_TRUE(r.Stages);
  EXPECT_EQ(r.Stages->size(), 4u);
  EXPECT_EQ(progress, (std::vector<std::string>{"[1/4] lvl=ERROR", "[2/4] -head 3", "[3/4] -uniq user=(u\\d+)",
                                                "[4/4] -tail 1"}));
  // The value -1 tells a plain file apart from a container that had nothing to decompress, which
  // reports 0.
  for (const StageTiming& t : r.Timings) EXPECT_EQ(t.BlocksDecompressed, -1);  // not read through a container
  EXPECT_EQ(r.Timings[0].Stage, spec.Stages[0]);
  // A tally at the end: no texts, the count is the ranking's.
  EXPECT_EQ(r.Shape, PipelineShape::Ranking);
  EXPECT_FALSE(r.Texts);
  EXPECT_EQ(r.Count(), 1);
  // Index 2 is the tally stage. Its snapshot keeps the tally even though the stage after it cut
  // the ranking to one row.
  EXPECT_TRUE((*r.Stages)[2].Tally);
  EXPECT_FALSE(InvestigationEngine::RunAsync(input.Session(), spec, {}, {}).Stages);
}

TEST(InvestigationEngine, StopsBeforeAStageWhenCancelled) {
  Input input({"a", "b"});
  CancellationSource cancel;
  cancel.Cancel();
  // The token is cancelled before the call, so the very first stage must not start and no result
  // comes back.
  EXPECT_THROW(InvestigationEngine::RunAsync(input.Session(), PipelineSpec({Grep("a")}), {}, cancel.Token()),
               CancelledError);
}

// ------------------------------------------------------------ first searches

TEST(InvestigationEngine, APrescanIsTakenAsTheFirstSearch) {
  Input input({"alpha", "beta", "alpha again", "gamma"});
  // Deliberately not what a scan would find: the result must be these.
  Prescan prescan;
  prescan.Hits = {input.Start(1), input.Start(3)};
  prescan.Lines = {1, 3};
  prescan.Texts = std::vector<std::string>{"beta", "gamma"};
  prescan.Truncated = true;
  Input::Options o;
  o.prescan = &prescan;
  InvestigationResult r = input.Run({Grep("alpha")}, o);
  EXPECT_EQ(r.Hits, prescan.Hits);
  EXPECT_EQ(r.Lines, prescan.Lines);
  EXPECT_EQ(r.Texts, prescan.Texts);
  EXPECT_TRUE(r.Truncated);
  EXPECT_TRUE(r.HitLimitReached);
  // A collection is reported as a full scan, since it stands in for one.
  EXPECT_EQ(r.Timings[0].Read, StageRead::FullScan);
  // Each held text is charged its length plus 32 bytes: "beta" costs 36 and "gamma" 37, 73 in all.
  EXPECT_EQ(r.Timings[0].TextBytes, 4 + 32 + 5 + 32);
}

TEST(InvestigationEngine, ACutCollectionFollowedByAShortHeadIsComplete) {
  std::vector<std::string> lines(50, "hit");
  Input input(lines);
  Prescan prescan;
  for (int64_t i = 0; i < 20; ++i) {
    prescan.Hits.push_back(input.Start(i));
    prescan.Lines.push_back(i);
  }
  prescan.Truncated = true;  // the collection stopped at a limit of 20
  Input::Options o;
  o.prescan = &prescan;
  o.limit = 20;
  // The collection holds 20 hits in file order and the head wants 10, so the first ten are final
  // whatever lay beyond the cut. The truncation then says nothing about this result and is
  // cleared.
  InvestigationResult r = input.Run({Grep("hit"), Head(10)}, o);
  EXPECT_EQ(r.Hits.size(), 10u);
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(r.HitLimitReached);
  // A head that needs more than the limit is cut by it.
  r = input.Run({Grep("hit"), Head(30)}, o);
  EXPECT_EQ(r.Hits.size(), 20u);
  EXPECT_TRUE(r.HitLimitReached);
  // When skipped parts leave fewer than N hits, the cut still shows.
  o.skip = [](int64_t line) { return line < 15; };
  r = input.Run({Grep("hit"), Head(10)}, o);
  EXPECT_EQ(r.Hits.size(), 5u);
  EXPECT_TRUE(r.HitLimitReached);
}

TEST(InvestigationEngine, AHeadAfterAFirstSearchReadsOnlyTheFirstHits) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(i % 3 == 0 ? "hit " + std::to_string(i) : "miss");
  Input input(lines, 4);
  Input::Options o;
  o.limit = 1000;
  InvestigationResult r = input.Run({Grep("hit"), Head(10)}, o);
  EXPECT_EQ(r.Timings[0].Read, StageRead::HeadScan);
  EXPECT_FALSE(r.HitLimitReached);
  std::vector<int64_t> first;
  for (int64_t i = 0; i < 10; ++i) first.push_back(i * 3);
  EXPECT_EQ(r.Lines, first);
  EXPECT_EQ(r.Hits, input.Starts(first));
  // A limit below the head's count: a normal scan stops at the limit.
  o.limit = 5;
  // With a limit of 5 the head can no longer be met. What stops the search is the limit, and the
  // result must say so, which the head shortcut would hide.
  r = input.Run({Grep("hit"), Head(10)}, o);
  EXPECT_EQ(r.Timings[0].Read, StageRead::FullScan);
  EXPECT_EQ(r.Hits.size(), 5u);
  EXPECT_TRUE(r.HitLimitReached);
  EXPECT_TRUE(r.Truncated);
  // With lines to skip the shortcut is not taken.
  o.limit = 1000;
  o.skip = [](int64_t line) { return line < 300; };
  // The first N hits of the text might all lie in lines to skip, so counting them would end the
  // search too soon. Here lines below 300 are dropped and the first hit kept is 300, itself a
  // multiple of 3.
  r = input.Run({Grep("hit"), Head(10)}, o);
  EXPECT_EQ(r.Timings[0].Read, StageRead::FullScan);
  EXPECT_EQ(r.Lines.front(), 300);
}

TEST(InvestigationEngine, HeadOrTailFirstTakesLinesOfTheInput) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back("line " + std::to_string(i));
  Input input(lines);
  // With no search before them, head and tail choose from all the lines of the input. Line numbers
  // are zero-based, so the last three of ten are 7, 8 and 9.
  EXPECT_EQ(input.Run({Head(3)}).Lines, (std::vector<int64_t>{0, 1, 2}));
  InvestigationResult tail = input.Run({Tail(3)});
  EXPECT_EQ(tail.Lines, (std::vector<int64_t>{7, 8, 9}));
  EXPECT_EQ(tail.Hits, input.Starts({7, 8, 9}));
  EXPECT_FALSE(tail.Texts);
  Input::Options o;
  o.skip = [](int64_t line) { return line == 9; };
  EXPECT_EQ(input.Run({Tail(3)}, o).Lines, (std::vector<int64_t>{6, 7, 8}));
  // A search after it holds no texts and reads the ranges again.
  InvestigationResult r = input.Run({Head(5), Grep("line 3")});
  EXPECT_EQ(r.Lines, (std::vector<int64_t>{3}));
  EXPECT_EQ(r.Timings[1].Read, StageRead::Ranges);
  EXPECT_EQ(r.Timings[1].Reason, RereadReason::NoTexts);
}

// ------------------------------------------------------------ later searches

TEST(InvestigationEngine, ALaterSearchUsesHeldTextsOrRereadsRanges) {
  Input input(GeneratedLog(2000, 2));
  const auto expected = input.Where([](const std::string& l) { return Has(l, "lvl=WARN") && Has(l, "login"); });
  InvestigationResult r = input.Run({Grep("lvl=WARN"), Grep("login")});
  EXPECT_EQ(r.Lines, expected);
  // The first stage kept the texts of its hits and has no context, so every line the second search
  // could keep is already in memory.
  EXPECT_EQ(r.Timings[1].Read, StageRead::Texts);
  Input::Options none;
  none.budget = 0;
  // The same pipeline with a budget of 0: the lines must be equal and only the road differs. This
  // holds the two roads to one answer, and a change to either has to keep it.
  r = input.Run({Grep("lvl=WARN"), Grep("login")}, none);
  EXPECT_EQ(r.Lines, expected);
  EXPECT_EQ(r.Timings[1].Read, StageRead::Ranges);
  EXPECT_EQ(r.Timings[1].Reason, RereadReason::NoTexts);
  EXPECT_GT(r.Timings[1].RangeCount, 0);
  EXPECT_FALSE(r.Texts);
}

TEST(InvestigationEngine, AContextJoinsTheNextSearchMadeInAdvance) {
  Input input(GeneratedLog(20000, 3));
  InvestigationResult r = input.Run({Grep("lvl=ERROR", 2), Grep("timeout")});
  // With a context, a "timeout" may lie on a line next to an ERROR line and so not be among the
  // held texts. The second search is therefore made over the whole text and its hits are matched
  // to the first ones by line distance.
  EXPECT_EQ(r.Timings[1].Read, StageRead::Joined);
  // The second Grep has no context of its own; the 2 is the distance taken from the stage before
  // it.
  EXPECT_EQ(r.Timings[1].Context, 2);
  const auto errors = input.Where([](const std::string& l) { return Has(l, "lvl=ERROR"); });
  std::vector<int64_t> expected;
  // The result is the "timeout" lines near an error, not the error lines. An ERROR line that
  // itself holds "timeout" counts too, at distance 0.
  for (int64_t line : input.Where([](const std::string& l) { return Has(l, "timeout"); })) {
    const bool near = std::any_of(errors.begin(), errors.end(), [&](int64_t e) { return std::abs(e - line) <= 2; });
    if (near) expected.push_back(line);
  }
  EXPECT_EQ(r.Lines, expected);
  EXPECT_EQ(r.Hits, input.Starts(expected));
  ASSERT_TRUE(r.Texts);
  EXPECT_EQ(r.Texts->size(), expected.size());
  // The first search's context was used up by the join. What is left for the output is the last
  // search's own, which is 0.
  EXPECT_EQ(r.OutputContext, 0);
}

TEST(InvestigationEngine, WithoutJoiningAContextRereadsRanges) {
  Input input(GeneratedLog(20000, 3));
  Input::Options o;
  o.join = false;
  // The same log as in the joined test. The budget would hold the texts, but they cover the hit
  // lines only, so the two lines on either side have to be read: the reason given is Context, not
  // NoTexts.
  InvestigationResult r = input.Run({Grep("lvl=ERROR", 2), Grep("timeout")}, o);
  EXPECT_EQ(r.Timings[1].Read, StageRead::Ranges);
  EXPECT_EQ(r.Timings[1].Reason, RereadReason::Context);
  EXPECT_EQ(r.Timings[1].Context, 2);
}

TEST(InvestigationEngine, JoinCeilingReadsAPositiveNumberElseTheDefault) {
  // Surrounding spaces and a plus sign are accepted, and the largest 64-bit value still counts as
  // a number. Zero, a negative number, letters and a null pointer all fall back to 1,000,000
  // rather than raise an error.
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {{nullptr, 1'000'000}, {"5", 5}, {" +7 ", 7}, {"0", 1'000'000}, {"-3", 1'000'000},
               {"x", 1'000'000},     {"", 1'000'000}, {"9223372036854775807", 9'223'372'036'854'775'807}};
  for (const auto& c : cases) EXPECT_EQ(InvestigationEngine::ParseJoinCeiling(c.text), c.want) << (c.text ? c.text : "null");
}

// Each stage reports the lines longer than 64 KiB that its expression saw
// the head of only, whichever road its search took.
TEST(InvestigationEngine, EachStageCountsTheLinesItsExpressionSawTheHeadOf) {
  const std::vector<std::string> lines = {"S", "L" + std::string(70'000, 'y') + " key", "E", "b key",
                                          "L" + std::string(70'000, 'z')};
  Input input(lines);
  const StagePtr key = Regex("key");
  // One number per stage, in pipeline order, so a count credited to the wrong stage shows up as
  // well as a wrong total.
  const auto counts = [](const InvestigationResult& r) {
    std::vector<int64_t> out;
    for (const StageTiming& t : r.Timings) out.push_back(t.HeadOnlyLines);
    return out;
  };

  // A full scan: only the long line holding the clue reaches the expression.
  InvestigationResult r = input.Run({key});
  EXPECT_EQ(r.Lines, std::vector<int64_t>{3});
  EXPECT_EQ(counts(r), std::vector<int64_t>{1});
  // Counted as it tallies.
  r = input.Run({key, Uniq("(\\w+)$")});
  EXPECT_EQ(counts(r), (std::vector<int64_t>{1, 0}));
  // Long held texts are searched again in their ranges.
  r = input.Run({Grep("L"), key});
  EXPECT_TRUE(r.Lines.empty());
  EXPECT_EQ(r.Timings[1].Read, StageRead::Ranges);
  EXPECT_EQ(counts(r), (std::vector<int64_t>{0, 1}));
  // The full search made in advance counts for the stage that uses it.
  r = input.Run({Grep("L", 1), key});
  EXPECT_EQ(r.Lines, std::vector<int64_t>{3});
  EXPECT_EQ(r.Timings[1].Read, StageRead::Joined);
  EXPECT_EQ(counts(r), (std::vector<int64_t>{0, 1}));
  // Inside blocks.
  r = input.Run({Seq({"S", "E"}), Range(), key});
  EXPECT_TRUE(r.Blocks.empty());
  EXPECT_EQ(counts(r), (std::vector<int64_t>{0, 0, 1}));
  // A literal searches whole lines.
  r = input.Run({Grep("key")});
  EXPECT_EQ(r.Lines, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(counts(r), std::vector<int64_t>{0});
  // The first search's collection brings its own count.
  Prescan prescan;
  prescan.Hits = {input.Start(3)};
  prescan.Lines = {3};
  // A number set by hand, which must come through unchanged in the timing of the first stage.
  prescan.HeadOnlyLines = 1;
  Input::Options collected;
  collected.prescan = &prescan;
  r = input.Run({key}, collected);
  EXPECT_EQ(counts(r), std::vector<int64_t>{1});
}

TEST(InvestigationEngine, AnInvertedLaterSearchDropsHitsNearAMatch) {
  std::vector<std::string> lines = {"A", "x", "B", "A", "x", "x", "A", "B", "x", "x", "A"};
  Input input(lines);
  // Context 1: keep the A lines with no B within one line.
  InvestigationResult r = input.Run({Grep("A", 1), Grep("B", 0, true)});
  EXPECT_EQ(r.Lines, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(r.Timings[1].Read, StageRead::Joined);
  Input::Options none;
  none.budget = 0;
  EXPECT_EQ(input.Run({Grep("A", 1), Grep("B", 0, true)}, none).Lines, (std::vector<int64_t>{0, 10}));
}

TEST(InvestigationEngine, AnExclusionIsCompleteWhateverTheLimit) {
  // Ten A lines, six of them with B: the exclusion must find all six even
  // under a limit of 5, and the limit then applies to the lines kept.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(i % 5 < 3 ? "A B" : "A");
  for (int i = 0; i < 10; ++i) lines.push_back("B only");
  // One shard, so that a limit of 3 is sure to keep the first three A lines.
  Input input(lines, 1);
  for (int64_t budget : {int64_t{0}, int64_t{1} << 20}) {
    Input::Options o;
    // Exactly the number of A lines. Reaching the limit with nothing left over is not a cut, so
    // HitLimitReached stays false.
    o.limit = 10;
    o.budget = budget;
    InvestigationResult r = input.Run({Grep("A"), Grep("B", 0, true)}, o);
    EXPECT_EQ(r.Lines, (std::vector<int64_t>{3, 4, 8, 9})) << budget;
    EXPECT_FALSE(r.HitLimitReached);
    o.limit = 3;
    r = input.Run({Grep("A"), Grep("B", 0, true)}, o);
    // The first search stopped at 3 A lines, all with B.
    EXPECT_TRUE(r.Lines.empty());
    EXPECT_TRUE(r.HitLimitReached);
  }
  // Context 1 and no texts: the rescan path.
  std::vector<std::string> spaced;
  // Each A starts a group of three lines, so A is on 0, 3, 6 up to 33. In the first eight groups a
  // B follows at once; the closing "x" keeps that B two lines from the next A, outside the context
  // of 1.
  for (int i = 0; i < 12; ++i) {
    spaced.push_back("A");
    spaced.push_back(i < 8 ? "B" : "x");
    spaced.push_back("x");
  }
  Input wide(spaced, 1);
  Input::Options o;
  o.limit = 20;
  o.budget = 0;
  InvestigationResult r = wide.Run({Grep("A", 1), Grep("B", 0, true)}, o);
  // Groups 8 to 11 have no B, which gives 24, 27, 30 and 33. Had the search for B stopped early, A
  // lines from the first eight groups would appear here.
  EXPECT_EQ(r.Lines, (std::vector<int64_t>{24, 27, 30, 33}));
  EXPECT_FALSE(r.HitLimitReached);
  o.limit = 12;
  r = wide.Run({Grep("A", 1), Grep("B", 0, true), Head(2)}, o);
  EXPECT_EQ(r.Lines, (std::vector<int64_t>{24, 27}));
}

TEST(InvestigationEngine, SkippedPartsNeverAppear) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("hit " + std::to_string(i));
  Input input(lines);
  Input::Options o;
  o.skip = [](int64_t line) { return line >= 100 && line < 200; };
  o.part_of = [](int64_t line) { return static_cast<int32_t>(line / 100); };
  InvestigationResult r = input.Run({Grep("hit")}, o);
  EXPECT_EQ(r.Lines.size(), 200u);
  for (int64_t line : r.Lines) EXPECT_FALSE(line >= 100 && line < 200);
  ASSERT_TRUE(r.Texts);
  EXPECT_EQ(r.Texts->at(100), "hit 200");
}

// The hit limit counts the lines that are kept: hits in a part left out,
// ahead of the others, do not use it up.
TEST(InvestigationEngine, TheHitLimitCountsOnlyLinesOutsideSkippedParts) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back((i % 2 == 0 ? "hit " : "miss ") + std::to_string(i));
  Input input(lines);
  struct Case {
    int32_t limit;
    bool invert;
    size_t kept;
    bool truncated;
  } cases[] = {{20, false, 20, true}, {50, false, 50, false}, {80, false, 50, false},
               {20, true, 20, true},  {50, true, 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.invert ? " inverted" : ""));
    Input::Options o;
    o.limit = c.limit;
    o.skip = [](int64_t line) { return line < 200; };
    InvestigationResult r = input.Run({Grep("hit", 0, c.invert)}, o);
    // Shards share the limit, so which hits a cut-off scan keeps is theirs
    // to say; how many, and that all are kept lines, is not.
    ASSERT_EQ(r.Lines.size(), c.kept);
    for (int64_t line : r.Lines) EXPECT_TRUE(line >= 200 && line % 2 == (c.invert ? 1 : 0)) << line;
    if (!c.truncated) {
      // The first kept line is known only when nothing was cut: 200 for the hits, 201 for the
      // inverted search.
      EXPECT_EQ(r.Lines.front(), c.invert ? 201 : 200);
    }
    EXPECT_EQ(r.Truncated, c.truncated);
    EXPECT_EQ(r.HitLimitReached, c.truncated);
  }
}

// ------------------------------------------------------------ blocks

TEST(InvestigationEngine, SearchesOverBlocksKeepOrDropWholeBlocks) {
  std::vector<std::string> lines = {"S", "a", "E", "x", "S", "b", "E", "S", "a", "b", "E"};
  Input input(lines);
  InvestigationResult r = input.Run({Seq({"S", "E"}), Range()});
  EXPECT_EQ(r.Shape, PipelineShape::Blocks);
  // A block runs from the start word to the end word, both lines included: S on 0, 4 and 7, E on
  // 2, 6 and 10.
  EXPECT_EQ(r.Blocks, (std::vector<LineBlock>{{0, 2}, {4, 6}, {7, 10}}));
  EXPECT_EQ(r.Timings[0].Read, StageRead::FullScan);
  EXPECT_EQ(r.Count(), 3);

  r = input.Run({Seq({"S", "E"}), Range(), Grep("a")});
  EXPECT_EQ(r.Blocks, (std::vector<LineBlock>{{0, 2}, {7, 10}}));
  EXPECT_EQ(r.BlockHitLines, (std::vector<int64_t>{1, 8}));
  ASSERT_TRUE(r.BlockBytes);
  EXPECT_EQ(*r.BlockBytes, (std::vector<ByteRange>{{input.Start(0), input.Start(3)},
                                                   {input.Start(7), input.Start(10) + 2}}));
  EXPECT_EQ(r.Timings[2].Read, StageRead::Ranges);
  EXPECT_EQ(r.Timings[2].Reason, RereadReason::Blocks);
  // Three ranges were read, one per block before the search, although only two blocks were kept.
  EXPECT_EQ(r.Timings[2].RangeCount, 3);

  r = input.Run({Seq({"S", "E"}), Range(), Grep("a", 0, true)});
  // An inverted search drops each block with a match anywhere in it. Only 4 to 6 has no "a", and a
  // block kept for that reason has no hit lines to report.
  EXPECT_EQ(r.Blocks, (std::vector<LineBlock>{{4, 6}}));
  EXPECT_TRUE(r.BlockHitLines.empty());

  // Head keeps the first block and its bytes, not the hit lines.
  r = input.Run({Seq({"S", "E"}), Range(), Grep("a"), Head(1)});
  EXPECT_EQ(r.Blocks, (std::vector<LineBlock>{{0, 2}}));
  EXPECT_EQ(r.BlockBytes->size(), 1u);
  // The hit lines still include 8, from a block that head removed. Code that uses BlockHitLines
  // after a head must not assume that each one lies in a block that is left.
  EXPECT_EQ(r.BlockHitLines, (std::vector<int64_t>{1, 8}));
}

TEST(InvestigationEngine, RangeNoticesCountUnclosedAndTooLongStarts) {
  std::vector<std::string> lines = {"S", "x", "x", "x", "x", "x", "x", "x", "E", "S", "x", "S"};
  Input input(lines);
  InvestigationResult r = input.Run({Seq({"S", "E"}), Range(5)});
  EXPECT_TRUE(r.Blocks.empty());
  ASSERT_EQ(r.Notices.size(), 2u);
  EXPECT_EQ(r.Notices[0].en, "1 start(s) were never closed (not made into blocks)");
  EXPECT_EQ(r.Notices[0].ja, "閉じていない開始が 1 個あります（ブロックにしていません）");
  EXPECT_EQ(r.Notices[1].en, "1 start(s) were not closed within 5 lines (change it with --range-max)");
  EXPECT_EQ(r.Notices[1].ja, "5 行を超えても閉じなかった開始が 1 個あります（--range-max で上限を変えられます）");
  std::vector<std::string> many;
  for (int i = 0; i < 1500; ++i) many.push_back("S");
  Input big(many);
  r = big.Run({Seq({"S", "E"}), Range(100000)});
  ASSERT_EQ(r.Notices.size(), 1u);
  EXPECT_EQ(r.Notices[0].en, "1 start(s) were never closed (not made into blocks)");  // starts replace each other
  // Even with a maximum of one line the replaced starts are not counted as too long: 1500 starts
  // still leave one notice with a count of 1.
  r = big.Run({Seq({"S", "E"}), Range(1)});
  EXPECT_EQ(r.Notices[0].en, "1 start(s) were never closed (not made into blocks)");
}

TEST(InvestigationEngine, RangeBlocksStayInsideOnePart) {
  std::vector<std::string> lines = {"S", "x", "E", "S", "x", "x", "E"};
  Input input(lines);
  Input::Options o;
  o.part_of = [](int64_t line) { return line < 5 ? 0 : 1; };
  InvestigationResult r = input.Run({Seq({"S", "E"}), Range()}, o);
  EXPECT_EQ(r.Blocks, (std::vector<LineBlock>{{0, 2}}));
  ASSERT_EQ(r.Notices.size(), 1u);
  o.skip = [](int64_t line) { return line < 3; };
  r = input.Run({Seq({"S", "E"}), Range()}, o);
  EXPECT_TRUE(r.Blocks.empty());
}

TEST(InvestigationEngine, FormatOverBlocksRendersEveryLine) {
  std::vector<std::string> lines = {"S id=1", "no id here", "id=22 E", "x id=9"};
  Input input(lines);
  // Seq looks only at the lines the expression hit (0, 2 and 3), but the block then covers every
  // line from 0 to 2. Format reads all three and takes $1 from the expression at the head of the
  // pipeline.
  InvestigationResult r = input.Run({Regex("id=(\\d+)"), Seq({"S", "E"}), Range(), Format("$1")});
  ASSERT_EQ(r.Shape, PipelineShape::Records);
  ASSERT_EQ(r.Records.size(), 2u);
  // Groups start with the whole match, so $1 is at index 1.
  EXPECT_EQ(r.Records[0], (FormatRecord{0, {"id=1", "1"}}));
  EXPECT_EQ(r.Records[1], (FormatRecord{2, {"id=22", "22"}}));
}

// ------------------------------------------------------------ shaping stages

TEST(InvestigationEngine, RankingsSortAndCut) {
  Input input({"v=B", "v=a", "v=a", "v=c", "v=B", "v=c", "v=d"});
  InvestigationResult r = input.Run({Grep("v="), Uniq("v=(\\w)")});
  // Equal counts are ordered by the value's bytes, which puts "B" before "a".
  EXPECT_EQ(r.Ranking, (std::vector<TallyEntry>{{"B", 2}, {"a", 2}, {"c", 2}, {"d", 1}}));
  EXPECT_EQ(r.RankingTotal, 7);
  r = input.Run({Grep("v="), Uniq("v=(\\w)"), Sort("value")});
  EXPECT_EQ(r.Ranking.front().Value, "B");
  EXPECT_EQ(r.Ranking.back().Value, "d");
  r = input.Run({Grep("v="), Uniq("v=(\\w)"), Sort("value"), Sort("count")});
  // The later sort decides alone: going back to count gives the ranking as it was before the sort
  // by value.
  EXPECT_EQ(r.Ranking, (std::vector<TallyEntry>{{"B", 2}, {"a", 2}, {"c", 2}, {"d", 1}}));
  r = input.Run({Grep("v="), Uniq("v=(\\w)"), Tail(2)});
  EXPECT_EQ(r.Ranking, (std::vector<TallyEntry>{{"c", 2}, {"d", 1}}));
}

// A first search followed by a tally counts while it scans; the ranking
// must be the one the tally makes over the search's hit texts.
TallyResult TallyOfHits(Input& input, const StagePtr& grep, const std::string& key) {
  const InvestigationResult searched = input.Run({grep});
  EXPECT_TRUE(searched.Texts.has_value());
  const TallyCompileResult compiled = Tally::TryCompile(key);
  EXPECT_TRUE(compiled.Ok);
  // kAll keeps every row, and 200,000 is the cap on distinct values; it has to match the engine's
  // own for the two results to be comparable.
  return Tally::Run(*searched.Texts, *compiled.Compiled, Tally::kAll, 200'000);
}

// A log whose keys repeat within a line, run past the inline length of the
// counting table, and sit behind a line end in CRLF.
std::vector<std::string> TallyLog(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    std::string line = "lvl=" + std::string(rng() % 4 == 0 ? "ERROR" : "INFO") + " user=u" +
                       std::to_string(rng() % 300);
    // Up to three users in one line, and u7 perhaps twice, so a tally that took only the first
    // match of a line or counted a value once per line would give another total.
    if (rng() % 3 == 0) line += " user=u" + std::to_string(rng() % 300) + " user=u7";
    // The session values are from 9 to 29 bytes long, so the same log has both short and long
    // keys.
    if (rng() % 2 == 0) line += " sid=session-" + std::string(static_cast<size_t>(rng() % 20), 'x') +
                                std::to_string(rng() % 50);
    if (rng() % 50 == 0) line += "\r";
    lines.push_back(line);
  }
  return lines;
}

TEST(InvestigationEngine, ATallyAfterTheFirstSearchEqualsTheTallyOfItsHitTexts) {
  const std::vector<std::string> log = TallyLog(6000, 21);
  for (int32_t shards : {1, 3, 8}) {
    Input input(log, shards);
    for (bool invert : {false, true}) {
      // The last key has no group, so the whole match is counted. The others count what their
      // group holds.
      for (const std::string key : {"user=(u\\d+)", "sid=(\\S+)", "(ERROR|INFO)", "u\\d"}) {
        SCOPED_TRACE(std::to_string(shards) + (invert ? " inverted " : " ") + key);
        const StagePtr grep = Grep("lvl=ERROR", 0, invert);
        const TallyResult expected = TallyOfHits(input, grep, key);
        // Without snapshots the hits of the first stage need not be kept, so both ways are run and
        // must give the same ranking.
        for (bool snapshots : {true, false}) {
          Input::Options o;
          o.snapshots = snapshots;
          const InvestigationResult r = input.Run({grep, Uniq(key)}, o);
          EXPECT_EQ(r.Ranking, expected.Top);
          EXPECT_EQ(r.RankingTotal, expected.TotalMatches);
          EXPECT_FALSE(r.Truncated);
          if (snapshots) {
            const InvestigationResult searched = input.Run({grep});
            // Though the scan counts as it goes, the snapshot of the first stage must list the
            // hits that a search alone would give.
            EXPECT_EQ(r.Stages->at(0).Hits, searched.Hits);
            EXPECT_EQ(r.Stages->at(0).Lines, searched.Lines);
            EXPECT_EQ(*r.Stages->at(1).Tally, expected);
          }
        }
      }
    }
  }
  // The first stage reports the text a plain search would have kept, or -1
  // when the budget could not hold it.
  Input input(log);
  // All 6000 lines are hits and each is charged 32 bytes besides its length, at least 192,000 in
  // all. The budget of 4096 cannot hold that, while 64 MiB can.
  for (int64_t budget : {int64_t{64} << 20, int64_t{4096}}) {
    Input::Options o;
    o.budget = budget;
    EXPECT_EQ(input.Run({Grep("user="), Uniq("user=(u\\d+)")}, o).Timings[0].TextBytes,
              input.Run({Grep("user=")}, o).Timings[0].TextBytes);
  }
}

TEST(InvestigationEngine, ATallyAfterTheFirstSearchDecodesLegacyText) {
  std::vector<std::string> lines;
  // The index i % 7 % 4 runs 0, 1, 2, 3, 0, 1, 2, so the first three names come up twice as often
  // as the last and the ranking is not flat.
  const char* names[] = {"太郎", "花子", "次郎", "三郎"};
  for (int i = 0; i < 3000; ++i)
    lines.push_back(std::string(i % 5 == 0 ? "エラー" : "情報") + " 利用者=" + names[i % 7 % 4] + " 番号=" +
                    std::to_string(i % 11));
  Input input(lines, 4, core::CodePage::ShiftJis);
  // If the text were taken for UTF-8, the test would not cover decoding at all, so it stops here.
  ASSERT_EQ(input.Session().Document().Encoding().CodePage(), core::CodePage::ShiftJis);
  const StagePtr grep = Grep("エラー");
  // The key is written in UTF-8 and the file is in Shift_JIS. Both ways must decode the line
  // before the key is applied, or the names would not match.
  const TallyResult expected = TallyOfHits(input, grep, "利用者=(\\S+)");
  ASSERT_FALSE(expected.Top.empty());
  const InvestigationResult r = input.Run({grep, Uniq("利用者=(\\S+)")});
  EXPECT_EQ(r.Ranking, expected.Top);
  EXPECT_EQ(r.Timings[0].TextBytes, input.Run({grep}).Timings[0].TextBytes);
}

TEST(InvestigationEngine, ATallyAfterTheFirstSearchReadsALineOfAMegabyteWhole) {
  // The key of the long line lies past its first megabyte, where a scan hands
  // over only the head.
  std::vector<std::string> lines = {"key=a", "key=b", "hit " + std::string(1 << 20, '.') + " key=late", "key=a"};
  Input input(lines, 2);
  for (bool snapshots : {true, false}) {
    Input::Options o;
    o.snapshots = snapshots;
    const InvestigationResult r = input.Run({Grep("key="), Uniq("key=(\\w+)")}, o);
    // A line handed over without its end would lose "late" from the ranking with no error, so this
    // value is the one to watch.
    EXPECT_EQ(r.Ranking, (std::vector<TallyEntry>{{"a", 2}, {"b", 1}, {"late", 1}}));
  }
}

TEST(InvestigationEngine, ATallyAfterTheFirstSearchAdmitsValuesInFileOrderUpToItsCap) {
  // More distinct values than the cap, spread over shards: the first 200,000
  // in file order are admitted, later new ones are dropped even when they
  // recur, and known ones still count.
  std::vector<std::string> lines;
  // The values k200000 to k209999 are over the cap. k209999 comes back three times and k0 once at
  // the very end, one dropped and one known value.
  for (int i = 0; i < 210'000; ++i) lines.push_back("k" + std::to_string(i));
  for (int i = 0; i < 3; ++i) lines.push_back("k209999");
  lines.push_back("k0");
  for (int32_t shards : {1, 4, 7}) {
    SCOPED_TRACE(shards);
    Input input(lines, shards);
    const InvestigationResult r = input.Run({Grep("k"), Uniq("k\\d+")});
    EXPECT_TRUE(r.TallyLimitReached);
    ASSERT_EQ(r.Ranking.size(), 200'000u);
    EXPECT_EQ(r.Ranking.front(), (TallyEntry{"k0", 2}));
    const TallyResult& tally = *r.Stages->at(1).Tally;
    // The 10,000 values past the cap plus the three repeats of k209999.
    EXPECT_EQ(tally.DroppedMatches, 10'003);
    // One match for each admitted value and a second for k0. Together with the 10,003 dropped this
    // gives 210,004, one match for each line scanned.
    EXPECT_EQ(tally.TotalMatches, 200'001);
    EXPECT_EQ(tally.ScannedLines, 210'004);
    std::set<std::string> values;
    for (const TallyEntry& e : r.Ranking) values.insert(e.Value);
    // The border must lie in the same place for 1, 4 and 7 shards. Shards that each admitted their
    // own first values would let later ones in and leave earlier ones out.
    EXPECT_TRUE(values.contains("k199999"));
    EXPECT_FALSE(values.contains("k200000"));
  }
}

TEST(InvestigationEngine, ATallyPastItsCapSaysSo) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200'005; ++i) lines.push_back("k" + std::to_string(i));
  Input input(lines);
  InvestigationResult r = input.Run({Grep("k"), Uniq("k\\d+")});
  EXPECT_TRUE(r.Truncated);
  // Truncated covers any kind of cut; the two flags tell which. Here the tally ran full at 200,000
  // of 200,005 values, while the search itself found every line.
  EXPECT_TRUE(r.TallyLimitReached);
  EXPECT_FALSE(r.HitLimitReached);
  EXPECT_EQ(r.Ranking.size(), 200'000u);
}

TEST(InvestigationEngine, SeqWithoutAnEarlierSearchScansEachWord) {
  Input input({"login a", "Login b", "timeout", "login", "x timeout"});
  InvestigationResult r = input.Run({Seq({"login", "timeout"})});
  EXPECT_EQ(r.Shape, PipelineShape::Sequences);
  EXPECT_EQ(r.Sequences, (std::vector<std::vector<int64_t>>{{0, 2}, {3, 4}}));
  EXPECT_EQ(r.Timings[0].Read, StageRead::FullScan);
  // A seq that scans for the words itself leaves the sequences out of its snapshot. One that works
  // on earlier hits, as in the next run, has them there, each with its offset as well as its line.
  EXPECT_FALSE((*r.Stages)[0].Sequences);
  r = input.Run({Grep("o"), Seq({"login", "timeout"})});
  EXPECT_EQ(r.Sequences, (std::vector<std::vector<int64_t>>{{0, 2}, {3, 4}}));
  ASSERT_TRUE((*r.Stages)[1].Sequences);
  EXPECT_EQ((*r.Stages)[1].Sequences->at(1)[1], (OffsetLine{input.Start(4), 4}));
}

// Each stage over generated data against a plain reference, reading texts
// held in memory and reading lines by offset, on one shard and on several.
TEST(InvestigationEngine, ShapingStagesAgreeWithAPlainReference) {
  const std::vector<std::string> log = GeneratedLog(6000, 5);
  for (int32_t shards : {1, 4}) {
    Input input(log, shards);
    for (int64_t budget : {int64_t{0}, int64_t{64} << 20}) {
      SCOPED_TRACE("shards " + std::to_string(shards) + " budget " + std::to_string(budget));
      Input::Options o;
      o.budget = budget;
      const auto warn = input.Where([](const std::string& l) { return Has(l, "lvl=WARN"); });

      // head and tail
      InvestigationResult r = input.Run({Grep("lvl=WARN"), Tail(7)}, o);
      // Needs at least seven WARN lines, which about a sixth of 6000 lines gives easily.
      EXPECT_EQ(r.Lines, std::vector<int64_t>(warn.end() - 7, warn.end()));
      EXPECT_EQ(r.Hits, input.Starts(r.Lines));
      // Shows that the two budgets do lead to different roads: with 0 the stages below must read
      // their lines by offset.
      EXPECT_EQ(r.Texts.has_value(), budget > 0);
      r = input.Run({Grep("lvl=WARN"), Head(7)}, o);
      EXPECT_EQ(r.Lines, std::vector<int64_t>(warn.begin(), warn.begin() + 7));

      // sort by a numeric key
      std::vector<int64_t> by_time = warn;
      // Skips "t="; stol then stops at the space after the number. The comparison is numeric, so
      // 900 comes before 1000.
      auto time_of = [&](int64_t line) { return std::stol(log[static_cast<size_t>(line)].substr(2)); };
      // Stable, because lines with the same time must stay in file order.
      std::stable_sort(by_time.begin(), by_time.end(), [&](int64_t a, int64_t b) { return time_of(a) < time_of(b); });
      r = input.Run({Grep("lvl=WARN"), Sort("t=(\\d+)")}, o);
      EXPECT_EQ(r.Lines, by_time);
      EXPECT_EQ(r.Hits, input.Starts(by_time));
      EXPECT_TRUE(r.SortedByKey);
      if (r.Texts) {
        // Texts have to move along with their lines. If only the lines were sorted, each would
        // show another line's text.
        for (size_t i = 0; i < by_time.size(); ++i) ASSERT_EQ((*r.Texts)[i], log[static_cast<size_t>(by_time[i])]);
      }

      // tally
      std::map<std::string, int64_t> counts;
      for (int64_t line : warn) {
        const std::string& l = log[static_cast<size_t>(line)];
        const size_t at = l.find("user=") + 5;
        // A line may end with the user. There is then no space to find and the rest of the line is
        // taken.
        ++counts[l.substr(at, l.find(' ', at) == std::string::npos ? std::string::npos : l.find(' ', at) - at)];
      }
      std::vector<TallyEntry> ranking;
      // The map gives the values in byte order and the stable sort by count keeps that order among
      // equals, which is the order the engine promises for ties.
      for (const auto& [value, count] : counts) ranking.push_back({value, count});
      std::stable_sort(ranking.begin(), ranking.end(),
                       [](const TallyEntry& a, const TallyEntry& b) { return a.Count > b.Count; });
      r = input.Run({Grep("lvl=WARN"), Uniq("user=(u\\d+)")}, o);
      EXPECT_EQ(r.Ranking, ranking);
      EXPECT_EQ(r.RankingTotal, static_cast<int64_t>(warn.size()));

      // seq over the hits, and seq with range over the whole input
      std::vector<std::vector<int64_t>> word_lines(2);
      for (int64_t line : warn) {
        if (Has(log[static_cast<size_t>(line)], "login")) word_lines[0].push_back(line);
        if (Has(log[static_cast<size_t>(line)], "logout")) word_lines[1].push_back(line);
      }
      std::vector<std::vector<int64_t>> sequences;
      // The word lines were narrowed to WARN first. A login outside the hits must not begin a
      // sequence, even if it stands between two that do.
      for (const auto& m : SequenceSearch::Run(word_lines, 0)) sequences.push_back(m.Positions);
      r = input.Run({Grep("lvl=WARN"), Seq({"login", "logout"})}, o);
      EXPECT_EQ(r.Sequences, sequences);
      ASSERT_FALSE(r.Sequences.empty());

      std::vector<std::vector<int64_t>> all_lines(2);
      all_lines[0] = input.Where([](const std::string& l) { return Has(l, "login"); });
      all_lines[1] = input.Where([](const std::string& l) { return Has(l, "retry"); });
      r = input.Run({Seq({"login", "retry"}), Range(20)}, o);
      EXPECT_EQ(r.Blocks, RangeBlocks::Build(all_lines, 20, nullptr).Blocks);
      ASSERT_FALSE(r.Blocks.empty());
      // A search within the blocks and a tally of their lines.
      r = input.Run({Seq({"login", "retry"}), Range(20), Grep("lvl=ERROR"), Uniq("lvl=(\\w+)")}, o);
      std::map<std::string, int64_t> in_blocks;
      for (const LineBlock& b : RangeBlocks::Build(all_lines, 20, nullptr).Blocks) {
        bool error = false;
        for (int64_t l = b.First; l <= b.Last; ++l) error = error || Has(log[static_cast<size_t>(l)], "lvl=ERROR");
        if (!error) continue;
        // Walks block by block, so a line that lay in two blocks would be counted twice, as
        // ReadBlockLines reads it.
        for (int64_t l = b.First; l <= b.Last; ++l) {
          const std::string& t = log[static_cast<size_t>(l)];
          // Takes what stands between "lvl=" and " user": the distance between the two, less the
          // four characters of "lvl=".
          ++in_blocks[t.substr(t.find("lvl=") + 4, t.find(" user") - t.find("lvl=") - 4)];
        }
      }
      int64_t total = 0;
      for (const auto& [value, count] : in_blocks) total += count;
      EXPECT_EQ(r.RankingTotal, total);
      EXPECT_EQ(r.Ranking.size(), in_blocks.size());

      // format
      r = input.Run({Regex("user=(u\\d+)"), Grep("lvl=DEBUG"), Format("$1@${line}")}, o);
      const auto debug = input.Where([](const std::string& l) { return Has(l, "lvl=DEBUG"); });
      ASSERT_EQ(r.Records.size(), debug.size());
      for (size_t i = 0; i < debug.size(); ++i) {
        const std::string& t = log[static_cast<size_t>(debug[i])];
        const size_t at = t.find("user=") + 5;
        EXPECT_EQ(r.Records[i].Line, debug[i]);
        // With no space after the user, npos - at is still longer than what is left, and substr
        // then stops at the end of the line.
        EXPECT_EQ(r.Records[i].Groups[1], t.substr(at, t.find(' ', at) - at));
      }

      // two searches with and without context
      const auto both = input.Where([](const std::string& l) { return Has(l, "lvl=WARN") && Has(l, "retry"); });
      EXPECT_EQ(input.Run({Grep("lvl=WARN"), Grep("retry")}, o).Lines, both);
      std::vector<int64_t> near;
      for (int64_t line : input.Where([](const std::string& l) { return Has(l, "retry"); })) {
        if (std::any_of(warn.begin(), warn.end(), [&](int64_t w) { return std::abs(w - line) <= 1; }))
          near.push_back(line);
      }
      // With context 1 the result is the "retry" lines near a WARN; "retry" need not be on the
      // WARN line itself.
      EXPECT_EQ(input.Run({Grep("lvl=WARN", 1), Grep("retry")}, o).Lines, near);
      std::vector<int64_t> far;
      const auto retry = input.Where([](const std::string& l) { return Has(l, "retry"); });
      for (int64_t w : warn)
        if (std::none_of(retry.begin(), retry.end(), [&](int64_t x) { return std::abs(w - x) <= 1; }))
          far.push_back(w);
      // Inverted, the result changes sides: it is the WARN lines that have no "retry" within one
      // line.
      EXPECT_EQ(input.Run({Grep("lvl=WARN", 1), Grep("retry", 0, true)}, o).Lines, far);
    }
  }
}

TEST(InvestigationEngine, ThroughAContainerTheResultIsTheSameAndBlocksAreCounted) {
  const std::vector<std::string> log = GeneratedLog(8000, 9);
  Input plain(log);
  ScratchDir dir;
  const std::string path = dir / "app.log";
  std::string raw;
  for (const auto& l : log) raw += l + "\n";
  core::test_files::WriteFile(path, raw);
  SidecarBuilder::BuildAsync(path, 0, core::NewlineStyle::Lf, 256, std::nullopt, 65536, {});
  auto session = DocumentAccess::Open(path);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Document().TotalLines());
  // Makes sure that reads go through the container. On the plain file the results would be equal
  // too and the test would prove nothing.
  ASSERT_NE(dynamic_cast<CompressedByteSource*>(&DocumentAccess::ScanSource(*session)), nullptr);
  // A tally right after the first search counts while scanning the container,
  // for a common and for a rare term alike.
  for (const std::string term : {"lvl=", "lvl=ERROR", "timeout"}) {
    const std::vector<StagePtr> tally = {Grep(term), Uniq("user=(u\\d+)")};
    const InvestigationResult counted =
        InvestigationEngine::RunAsync(*session, PipelineSpec(tally), {}, {});
    EXPECT_EQ(counted.Ranking, plain.Run(tally).Ranking) << term;
    // All reading is charged to the search. The tally after it only hands over counts already
    // made, so it must not decompress a block.
    EXPECT_EQ(counted.Timings[1].BlocksDecompressed, 0) << term;
  }
  const std::vector<StagePtr> stages = {Grep("lvl=ERROR"), Grep("login"), Uniq("user=(u\\d+)")};
  InvestigationResult in_container =
      InvestigationEngine::RunAsync(*session, PipelineSpec(stages), {}, {});
  InvestigationResult in_file = plain.Run(stages);
  EXPECT_EQ(in_container.Ranking, in_file.Ranking);
  EXPECT_FALSE(in_container.Ranking.empty());
  EXPECT_GT(in_container.Timings[0].BlocksDecompressed, 0);
  // Zero is allowed, as a stage may find what it needs already read, but -1 would mean that the
  // container was not used.
  for (const StageTiming& t : in_container.Timings) EXPECT_GE(t.BlocksDecompressed, 0);
  session->Dispose();
}

TEST(InvestigationEngine, WithinWindowsAndSubsequence) {
  // The windows are 8 to 12 and 18 to 22, ends included, so 8, 12 and 18 are kept. The result
  // gives their places in the second list, 1, 2 and 4, which lets the caller pick offsets and
  // texts by the same index.
  EXPECT_EQ(InvestigationEngine::WithinWindows({10, 20}, {7, 8, 12, 13, 18, 25}, 2),
            (std::vector<size_t>{1, 2, 4}));
  EXPECT_TRUE(InvestigationEngine::WithinWindows({}, {1, 2}, 5).empty());
  EXPECT_EQ(InvestigationEngine::Subsequence({1, 5, 9}, {"a", "b", "c"}, {1, 9}),
            (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace tarnik::qor::investigation
