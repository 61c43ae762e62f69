/*
 * Checks how stages print and compare, and which stage orders the rules accept, without running
 * any search. Small factories build the stages, a PipelineSpec carries them in order, and
 * PipelineRules gives back a value that the tests compare with an expected shape and wording. The
 * order rules are covered by one parameterised test fed from a table, so a new rule usually needs
 * a new row and no new test body. Many expected refusals contain the text Describe() gives for a
 * stage, so changing that text breaks rows here too.
 */
#include "engine/pipeline_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnik::qor {
namespace {

// The flags are positional and run regex, invert, context, ignore_case, which is not the order of
// Options. Grep("(q)", true, true) is an inverted expression search, and Grep("x", false, false,
// 2) is a literal with two lines of context. Word has no parameter, so a test that needs it builds
// the stage through MakeStage.
StagePtr Grep(std::string pattern, bool regex = false, bool invert = false, int context = 0, bool ignore_case = false) {
  // Designated initialisers must keep the order in which Options declares its members. Word is
  // left out and so stays false.
  return MakeStage<GrepStage>(
      std::move(pattern),
      GrepStage::Options{.IgnoreCase = ignore_case, .Regex = regex, .Invert = invert, .Context = context});
}
StagePtr Head(int n) { return MakeStage<HeadStage>(n); }
StagePtr Tail(int n) { return MakeStage<TailStage>(n); }
StagePtr Uniq(std::string key) { return MakeStage<UniqStage>(std::move(key)); }
StagePtr Sort(std::string key) { return MakeStage<SortStage>(std::move(key)); }
// Takes a vector by value so that callers can pass a braced list; MakeStage forwards deduced
// arguments and could not deduce a type from braces.
StagePtr Seq(std::vector<std::string> words) { return MakeStage<SeqStage>(std::move(words)); }
// Borrows the stage's own default, so Range() stays equal to a default-built stage if that limit
// changes.
StagePtr Range(int max = RangeStage::kDefaultMaxLines) { return MakeStage<RangeStage>(max); }
StagePtr Mask(std::string p, std::string r) { return MakeStage<MaskStage>(std::move(p), std::move(r)); }
StagePtr Format(std::string t, bool all = false) { return MakeStage<FormatStage>(std::move(t), all); }

TEST(PipelineStage, DescribeAsWrittenOnTheCommandLine) {
  EXPECT_EQ(Grep("timeout")->Describe(), "timeout");
  EXPECT_EQ(Grep("timeout", false, false, 2, true)->Describe(), "timeout -i -C 2");
  // Sets every flag at once to pin the order in which the options are written.
  EXPECT_EQ(MakeStage<GrepStage>(
                "x", GrepStage::Options{.IgnoreCase = true, .Regex = true, .Word = true, .Invert = true, .Context = 3})
                ->Describe(),
            "x -i -E -w -v -C 3");
  EXPECT_EQ(Head(5)->Describe(), "-head 5");
  EXPECT_EQ(Tail(7)->Describe(), "-tail 7");
  EXPECT_EQ(Uniq("user=(\\w+)")->Describe(), "-uniq user=(\\w+)");
  EXPECT_EQ(Sort("count")->Describe(), "-sort count");
  EXPECT_EQ(Seq({"login", "timeout", "logout"})->Describe(), "-seq login,timeout,logout");
  EXPECT_EQ(Range()->Describe(), "-range");
  // The limit is written only when it differs from the default, unlike Range() above.
  EXPECT_EQ(Range(50)->Describe(), "-range --range-max 50");
  EXPECT_EQ(Mask("\\d+", "#")->Describe(), "-mask \\d+ #");
  EXPECT_EQ(Format("{1}")->Describe(), "-format {1}");
  EXPECT_EQ(Format("{1}", true)->Describe(), "-format-all {1}");
}

TEST(PipelineStage, ValueEqualityAndTextForm) {
  // Dereferencing a StagePtr gives the base type, so these comparisons go through PipelineStage's
  // operator and the virtual Same, not straight to the typed operators.
  EXPECT_EQ(*Grep("a", true), *Grep("a", true));
  EXPECT_FALSE(*Grep("a", true) == *Grep("a", false));
  // Equal counts are not enough: the kinds differ, and the base operator settles that before Same
  // casts anything.
  EXPECT_FALSE(*Head(3) == *Tail(3));
  EXPECT_EQ(*Seq({"a", "b"}), *Seq({"a", "b"}));
  // Unlike Describe(), this form also writes members that are false.
  EXPECT_EQ(Grep("t", false, false, 2, true)->ToString(),
            "GrepStage { Pattern = t, IgnoreCase = True, Regex = False, Word = False, Invert = False, Context = 2 }");
  // The two specs hold separately allocated stages, so this passes only if the stages themselves
  // are compared and not their pointers.
  EXPECT_EQ(PipelineSpec({Head(1), Tail(2)}), PipelineSpec({Head(1), Tail(2)}));
  EXPECT_FALSE(PipelineSpec({Head(1)}) == PipelineSpec({Head(2)}));
}

// One table row: the stages in written order and what Validate must return for them.
struct Case {
  std::vector<StagePtr> stages;
  // Checked on refused rows too. When a stage is refused, this is the shape that stage was given,
  // not the one it would have produced.
  PipelineShape shape;
  std::string en;  // empty: accepted
  // Empty on a refused row means the Japanese text is not compared; on an accepted row it is not
  // looked at.
  std::string ja;
};

class PipelineValidate : public ::testing::TestWithParam<Case> {};

TEST_P(PipelineValidate, ShapeOrRefusal) {
  const Case& c = GetParam();
  PipelineRuleResult r = PipelineRules::Validate(PipelineSpec(c.stages));
  EXPECT_EQ(r.Shape, c.shape);
  if (c.en.empty()) {
    EXPECT_TRUE(r.Ok()) << r.Error.value_or(MessagePair{}).en;
  } else {
    // Must be ASSERT: the lines below dereference Error, which is undefined when the optional is
    // empty.
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Error->en, c.en);
    if (!c.ja.empty()) {
      EXPECT_EQ(r.Error->ja, c.ja);
    }
  }
}

// Stage numbers in the messages start at 1, though Apply takes a zero-based index. For -seq a,b
// then -head 3 then -range, the shape becomes Sequences, -head keeps it, and -range is refused as
// stage 3 because its direct predecessor is not -seq, so Sequences is returned. The -mask before
// -uniq row differs: its message names no stage, and the shape is already Ranking. The "Count" row
// pins that sort words after a tally are case-sensitive. GoogleTest numbers the rows by position,
// so inserting one renames the tests after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, PipelineValidate,
    ::testing::Values(
        Case{{}, PipelineShape::Lines, "", ""},
        Case{{Head(3)}, PipelineShape::Lines, "", ""},
        Case{{Uniq("(a)")}, PipelineShape::Lines,
             "stage 1 (-uniq (a)): put a search term first (tallying the whole file is not supported)",
             "1 段目（-uniq (a)）: 先に検索語を書いてください（ファイル全体の集計は受け付けません）"},
        Case{{Sort("count")}, PipelineShape::Lines,
             "stage 1 (-sort count): put a search term first (sorting the whole file is not supported)", ""},
        Case{{Seq({"login", "timeout"})}, PipelineShape::Sequences, "", ""},
        Case{{Seq({"login"})}, PipelineShape::Lines, "stage 1 (-seq login): -seq needs two or more comma-separated words",
             "1 段目（-seq login）: -seq には語を2つ以上カンマで並べてください（例: -seq login,timeout）"},
        Case{{Seq({"a", "b"}), Head(3), Range()}, PipelineShape::Sequences,
             "stage 3 (-range): -range must come right after -seq (e.g. -seq start,end -range)",
             "3 段目（-range）: -range は -seq の直後に書いてください（例: -seq 開始,終了 -range）"},
        Case{{Seq({"a", "b"}), Range(), Head(3)}, PipelineShape::Blocks, "", ""},
        Case{{Seq({"a", "b"}), Range(), Grep("x")}, PipelineShape::Blocks, "", ""},
        Case{{Seq({"a", "b"}), Range(), Grep("x", false, false, 2)}, PipelineShape::Blocks,
             "stage 3 (x -C 2): -C cannot follow -range", "3 段目（x -C 2）: -range のあとには -C を書けません"},
        Case{{Seq({"a", "b"}), Range(), Uniq("(x)")}, PipelineShape::Ranking, "", ""},
        Case{{Seq({"a", "b"}), Range(), Sort("(x)")}, PipelineShape::Blocks, "stage 3 (-sort (x)): cannot follow -range",
             "3 段目（-sort (x)）: -range のあとには書けません"},
        Case{{Grep("e"), Sort("count")}, PipelineShape::Lines,
             "stage 2 (-sort count): count / value only apply after -uniq",
             "2 段目（-sort count）: count / value で並べられるのは -uniq の後だけです"},
        Case{{Grep("e"), Uniq("(x)"), Sort("(y)")}, PipelineShape::Ranking,
             "stage 3 (-sort (y)): after -uniq, sort by count or value", ""},
        Case{{Grep("e"), Uniq("(x)"), Sort("value")}, PipelineShape::Ranking, "", ""},
        Case{{Grep("e"), Uniq("(x)"), Sort("Count")}, PipelineShape::Ranking,
             "stage 3 (-sort Count): after -uniq, sort by count or value", ""},
        Case{{Grep("e"), Uniq("(x)"), Mask("a", "b")}, PipelineShape::Ranking,
             "stage 3 (-mask a b): tally values cannot be masked (use -format before -uniq to change them)", ""},
        Case{{Grep("e"), Mask("a", "b"), Uniq("(x)")}, PipelineShape::Ranking,
             "Tally values cannot be masked (use -format before -uniq to change them)",
             "集計（-uniq）の値は伏せられません（伏せたいときは -uniq の前に -format を使ってください）"},
        Case{{Grep("e"), Uniq("(x)"), Grep("timeout")}, PipelineShape::Ranking,
             "stage 3 (timeout) cannot be applied to a ranking (the result of -uniq)",
             "3 段目（timeout）: ランキング（-uniq の結果） には使えません"},
        Case{{Grep("e"), Sort("(x)"), Grep("y")}, PipelineShape::SortedLines,
             "stage 3 (y): cannot follow -sort (it works on file order, so the sort would be lost). Put searches and "
             "-seq before -sort",
             ""},
        Case{{Grep("e"), Sort("(x)"), Uniq("(y)")}, PipelineShape::Ranking, "", ""},
        Case{{Grep("e"), Seq({"a", "b"})}, PipelineShape::Sequences, "", ""},
        Case{{Grep("e"), Seq({"a", "b"}), Grep("x")}, PipelineShape::Sequences,
             "stage 3 (x) cannot be applied to a list of sequences (the result of -seq)", ""},
        Case{{Grep("(a)(b)", true), Format("{1}")}, PipelineShape::Records, "", ""},
        Case{{Grep("ab", true), Format("{1}")}, PipelineShape::Lines,
             "Put a regex search with ( ) groups (-E) before -format",
             "-format の前に、( ) のある正規表現の検索を書いてください（-E）"},
        // The nearest non-inverted expression search decides; an earlier one with groups is not tried.
        Case{{Grep("(a)", true), Grep("b", true), Format("{1}")}, PipelineShape::Lines,
             "Put a regex search with ( ) groups (-E) before -format", ""},
        // Literal and inverted searches are skipped over.
        Case{{Grep("(a)", true), Grep("zz"), Grep("(q)", true, true), Format("{1}")}, PipelineShape::Records, "", ""},
        Case{{Format("{1}")}, PipelineShape::Lines,
             "stage 1 (-format {1}): put a regex search with ( ) groups before -format", ""},
        Case{{Grep("(a)", true), Format("{1}"), Grep("x")}, PipelineShape::Records,
             "stage 3 (x): only -head / -tail can follow -format",
             "3 段目（x）: -format のあとには -head / -tail だけ書けます"},
        Case{{Grep("(a)", true), Format("{1}"), Head(2), Tail(1)}, PipelineShape::Records, "", ""},
        Case{{Grep("(a)", true), Format("{1}"), Range()}, PipelineShape::Records,
             "stage 3 (-range): -range must come right after -seq (e.g. -seq start,end -range)", ""},
        Case{{Grep("(a)", true), Format("{1}"), Mask("a", "b")}, PipelineShape::Records, "", ""},
        Case{{Grep("e"), Range(20)}, PipelineShape::Lines,
             "stage 2 (-range --range-max 20): -range must come right after -seq (e.g. -seq start,end -range)", ""},
        Case{{Grep("e"), Sort("count")}, PipelineShape::Lines,
             "stage 2 (-sort count): count / value only apply after -uniq", ""}));

TEST(PipelineRules, FormatSourceAndGroupCount) {
  // The spec is a named local because FormatSource returns a plain pointer that owns nothing; the
  // stage must outlive the read of Pattern below.
  PipelineSpec spec({Grep("(?<n>a)(b)", true), Grep("plain"), Format("{n}")});
  // Index 2 is the -format stage itself. Looking back from it, the literal "plain" at 1 is passed
  // over and the expression at 0 is found.
  const GrepStage* source = PipelineRules::FormatSource(spec, 2);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Pattern, "(?<n>a)(b)");
  // Named and unnamed groups both count, giving 1 + 1 = 2.
  EXPECT_EQ(PipelineRules::GroupCountOf("(?<n>a)(b)"), 2);
  // A non-capturing group adds nothing, so -format could not draw on such a search.
  EXPECT_EQ(PipelineRules::GroupCountOf("(?:a)"), 0);
  // A pattern that does not compile is reported as a count, not thrown, so it looks the same as
  // one without groups.
  EXPECT_EQ(PipelineRules::GroupCountOf("(unclosed"), 0);
  // No stage comes before index 0, so there is no source to return.
  EXPECT_EQ(PipelineRules::FormatSource(spec, 0), nullptr);
}

}  // namespace
}  // namespace tarnik::qor
