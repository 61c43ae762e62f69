/*
 * Checks how GuiReplayPlan::From divides pipelines, mostly by comparing its result with a plan
 * written out by hand. Grep builds the pipeline side of a case, Search and Limit the replayed
 * side, so each pair shows how a stage is translated. Stage pointers are shared between spec and
 * expectation where a stage should pass through unchanged. The format cases look only at whether
 * the format is kept, whether it is skipped and whether the plan has a shape.
 */
#include "cli/gui_replay_plan.h"

#include <gtest/gtest.h>

namespace tarnik::qor::cli {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// GuiReplayPlan and not in the unnamed one below. Failed comparisons then print the plan as text.
void PrintTo(const GuiReplayPlan& plan, std::ostream* out) { *out << plan.ToString(); }

namespace {

// Takes ignore_case before regex, while Search below takes regex before ignore_case, and the two
// also swap invert and context. Grep("ERROR", true) therefore pairs with Search("ERROR", false,
// true).
StagePtr Grep(std::string pattern, bool ignore_case = false, bool regex = false, bool word = false,
              bool invert = false, int32_t context = 0) {
  return MakeStage<GrepStage>(
      std::move(pattern),
      GrepStage::Options{
          .IgnoreCase = ignore_case, .Regex = regex, .Word = word, .Invert = invert, .Context = context});
}

// Without max_hits the options match those of a plan made with std::nullopt as the hit limit.
CommandStage Search(std::string pattern, bool regex = false, bool ignore_case = false, int32_t context = 0,
                    bool invert = false, std::optional<int32_t> max_hits = std::nullopt) {
  return CommandStage{core::SearchOptions{std::move(pattern), regex, ignore_case, max_hits}, context, invert,
                      std::nullopt};
}

// The search fields keep their defaults, as From fills in nothing but the limit for a head or a
// tail.
CommandStage Limit(bool from_end, int32_t count) { return CommandStage{{}, 0, false, CommandLimit{from_end, count}}; }

// Unchecked cast: the stage must have been built as a T.
template <typename T>
std::shared_ptr<const T> Typed(const StagePtr& stage) {
  return std::static_pointer_cast<const T>(stage);
}

TEST(GuiReplayPlan, LeadingSearchesHeadsAndTailsAreReplayed) {
  const StagePtr uniq = MakeStage<UniqStage>("code=(\\d+)");
  const StagePtr sort_key = MakeStage<SortStage>("user=(\\w+)");
  const StagePtr sort_count = MakeStage<SortStage>("count");
  const StagePtr seq = MakeStage<SeqStage>(std::vector<std::string>{"login", "logout"});
  const StagePtr head = MakeStage<HeadStage>(100);

  struct Case {
    std::string name;
    PipelineSpec spec;
    GuiReplayPlan expected;
  };
  auto plan = [](std::vector<CommandStage> stages, std::vector<int32_t> indices) {
    GuiReplayPlan p;
    p.Stages = std::move(stages);
    p.StageIndices = std::move(indices);
    // A replayable plan has a mask list even when the pipeline has no masks; without this the
    // comparison would fail.
    p.Masks.emplace();
    return p;
  };
  std::vector<Case> cases;
  cases.push_back({"search and head", PipelineSpec({Grep("ERROR", true), head}),
                   plan({Search("ERROR", false, true), Limit(false, 100)}, {0, 1})});
  {
    // The uniq fills the one place after the replayed stages, so the sort behind it is skipped
    // whatever its key.
    GuiReplayPlan p = plan({Search("ERROR"), Limit(true, 5), Search("t(ime)?out", true, false, 2, true)}, {0, 1, 2});
    p.TallyKey = "code=(\\d+)";
    p.NextIndex = 3;
    p.Skipped = {sort_count};
    cases.push_back({"tally after them, a sort by count stays behind",
                     PipelineSpec({Grep("ERROR"), MakeStage<TailStage>(5), Grep("t(ime)?out", false, true, false, true, 2),
                                   uniq, sort_count}),
                     p});
  }
  {
    GuiReplayPlan p = plan({Search("ERROR")}, {0});
    p.TextStage = sort_key;
    p.NextIndex = 1;
    // The head is of a kind that can be replayed, but the sort in front of it has already ended
    // the replay.
    p.Skipped = {head};
    cases.push_back({"sort by a pattern", PipelineSpec({Grep("ERROR"), sort_key, head}), p});
  }
  {
    GuiReplayPlan p = plan({Search("ERROR")}, {0});
    // With no range behind the seq, Range and BlockFilters both stay absent.
    p.TextStage = seq;
    p.NextIndex = 1;
    cases.push_back({"seq without range", PipelineSpec({Grep("ERROR"), seq}), p});
  }
  {
    // The word flag turns into \b anchors. The added group does not capture, so the numbers of the
    // pattern's own groups do not shift.
    GuiReplayPlan p = plan({Search("\\b(?:err(or)?)\\b", true)}, {0});
    cases.push_back({"whole words", PipelineSpec({Grep("err(or)?", false, true, true)}), p});
    // A literal becomes an expression here too, since the anchors need one; its dot is escaped to
    // keep its meaning.
    GuiReplayPlan q = plan({Search("\\ba\\.b\\b", true)}, {0});
    cases.push_back({"whole words of a literal", PipelineSpec({Grep("a.b", false, false, true)}), q});
  }
  {
    // Eight searches fill the replay; the head after them is left aside.
    std::vector<StagePtr> stages;
    std::vector<CommandStage> replayed;
    std::vector<int32_t> indices;
    for (int i = 0; i < 8; ++i) {
      stages.push_back(Grep("w" + std::to_string(i)));
      replayed.push_back(Search("w" + std::to_string(i)));
      indices.push_back(i);
    }
    stages.push_back(head);
    GuiReplayPlan p = plan(replayed, indices);
    // NextIndex stays -1: a head is not a stage that is taken over.
    p.Skipped = {head};
    cases.push_back({"eight searches and a head", PipelineSpec(stages), p});
  }
  {
    // A format stage between the search and the head: the head's snapshot
    // is the pipeline's third.
    const StagePtr format = MakeStage<FormatStage>("$1", false);
    GuiReplayPlan p = plan({Search("(\\w+)=(\\d+)", true), Limit(false, 100)}, {0, 2});
    // The head is the last replayed stage, so the format is refused although the search has
    // groups.
    p.Skipped = {format};
    cases.push_back(
        {"format before a head", PipelineSpec({Grep("(\\w+)=(\\d+)", false, true), format, head}), p});
  }
  for (const Case& c : cases) {
    const GuiReplayPlan got = GuiReplayPlan::From(c.spec, std::nullopt);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_TRUE(got.CanReplay()) << c.name;
    // No case here has a range, a mask or a kept format; a tally or a text stage alone makes no
    // shape.
    EXPECT_FALSE(got.HasShape()) << c.name;
  }
}

TEST(GuiReplayPlan, MaxHitsGoesIntoEverySearch) {
  const GuiReplayPlan got =
      GuiReplayPlan::From(PipelineSpec({Grep("a"), MakeStage<HeadStage>(3), Grep("b", true)}), 250);
  ASSERT_EQ(got.Stages.size(), 3u);
  EXPECT_EQ(got.Stages[0], Search("a", false, false, 0, false, 250));
  // The head between the searches carries no hit limit, only its own count.
  EXPECT_EQ(got.Stages[1], Limit(false, 3));
  EXPECT_EQ(got.Stages[2], Search("b", false, true, 0, false, 250));
}

TEST(GuiReplayPlan, WithoutALeadingSearchNothingIsReplayed) {
  const StagePtr seq = MakeStage<SeqStage>(std::vector<std::string>{"a", "b"});
  const StagePtr head = MakeStage<HeadStage>(3);
  const StagePtr mask = MakeStage<MaskStage>("\\d", "#");
  const StagePtr format = MakeStage<FormatStage>("$1", false);
  const GuiReplayPlan got = GuiReplayPlan::From(PipelineSpec({format, seq, mask, head}), std::nullopt);
  GuiReplayPlan expected;
  // The spec's order is format, seq, mask, head; the skipped list has the core stages first, then
  // the mask, then the format. Masks is left absent in the expected plan.
  expected.Skipped = {seq, head, mask, format};
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(got.CanReplay());
  EXPECT_FALSE(got.HasShape());
}

TEST(GuiReplayPlan, SeqRangeStartIsReplayedFromASearchForItsWords) {
  const StagePtr seq = MakeStage<SeqStage>(std::vector<std::string>{"a.b", "c d", "e|f"});
  const StagePtr range = MakeStage<RangeStage>(500);
  const StagePtr plain = Grep("WARN");
  const StagePtr inverted = Grep("debug", false, false, false, true);
  const StagePtr regex = Grep("x+", false, true);
  const StagePtr folded = Grep("y", true);
  const GuiReplayPlan got =
      GuiReplayPlan::From(PipelineSpec({seq, range, plain, inverted, regex, folded}), std::nullopt);
  GuiReplayPlan expected;
  // The space, the dot and the inner bar are escaped, so only the two joining bars separate
  // alternatives.
  expected.Stages = {Search("a\\.b|c\\ d|e\\|f", true)};
  expected.StageIndices = {-1};
  expected.TextStage = seq;
  expected.Range = Typed<RangeStage>(range);
  // The seq's own place in the spec; the search put in front of it does not count.
  expected.NextIndex = 0;
  // The inverted search still counts as plain. The regex ends the filters, so the case-insensitive
  // search after it is skipped with it.
  expected.BlockFilters = std::vector<std::shared_ptr<const GrepStage>>{Typed<GrepStage>(plain),
                                                                         Typed<GrepStage>(inverted)};
  expected.Skipped = {regex, folded};
  expected.Masks.emplace();
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got.HasShape());
}

TEST(GuiReplayPlan, ShapesAndTheFormatStage) {
  const StagePtr groups = Grep("(\\w+)=(\\d+)", false, true);
  const StagePtr format = MakeStage<FormatStage>("$1,$2", false);
  const StagePtr format_all = MakeStage<FormatStage>("$1,$2", true);
  const StagePtr mask = MakeStage<MaskStage>("\\d", "#");
  struct Case {
    std::string name;
    PipelineSpec spec;
    bool format_kept;
    bool has_shape;
  };
  // Each refused format breaks one condition: it formats all, or the last replayed stage is a
  // literal, has no groups or is a head, or a tally was taken over.
  const Case cases[] = {
      {"format after a search with groups", PipelineSpec({groups, format}), true, true},
      {"format-all is left aside", PipelineSpec({groups, format_all}), false, false},
      {"format after a literal", PipelineSpec({Grep("a=1"), format}), false, false},
      {"format after an expression without groups", PipelineSpec({Grep("\\w+=\\d+", false, true), format}), false,
       false},
      {"format after a head", PipelineSpec({groups, MakeStage<HeadStage>(3), format}), false, false},
      {"format after a tally", PipelineSpec({groups, MakeStage<UniqStage>("(\\w+)"), format}), false, false},
      {"a mask anywhere", PipelineSpec({Grep("a"), mask}), false, true},
  };
  for (const Case& c : cases) {
    const GuiReplayPlan got = GuiReplayPlan::From(c.spec, std::nullopt);
    EXPECT_EQ(got.Format != nullptr, c.format_kept) << c.name << "\n" << got.ToString();
    EXPECT_EQ(got.HasShape(), c.has_shape) << c.name;
    const bool format_skipped =
        std::any_of(got.Skipped.begin(), got.Skipped.end(), [](const StagePtr& s) { return s->Is<FormatStage>(); });
    const bool has_format = std::any_of(c.spec.Stages.begin(), c.spec.Stages.end(),
                                        [](const StagePtr& s) { return s->Is<FormatStage>(); });
    // A format in the spec must turn up in exactly one of Format and Skipped, so one that got lost
    // would fail here.
    EXPECT_EQ(format_skipped, has_format && !c.format_kept) << c.name;
  }
  // Repeated masks are not merged: both stay, and neither is reported as skipped.
  const GuiReplayPlan masked = GuiReplayPlan::From(PipelineSpec({Grep("a"), mask, mask}), std::nullopt);
  ASSERT_TRUE(masked.Masks);
  EXPECT_EQ(masked.Masks->size(), 2u);
  EXPECT_TRUE(masked.Skipped.empty());
}

}  // namespace
}  // namespace tarnik::qor::cli
