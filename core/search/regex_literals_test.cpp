/*
 * Pins down how search prefilters are derived from patterns and how they are then looked up in
 * bytes. The first two tests run tables of patterns through the literal and the clue analysis and
 * check both the raw result and what SearchTuning makes of it. The others drive the finders and
 * ClueWatch through short call sequences in which each step depends on the state left by the one
 * before, so their order matters.
 */
#include "core/search/regex_literals.h"

#include <gtest/gtest.h>

#include "core/search/clue_finder.h"
#include "core/search/literal_finder.h"
#include "core/search/regex_clues.h"
#include "core/search/search_tuning.h"
#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

using Strings = std::vector<std::string>;

// Views the characters without copying them, so the string behind the view must outlive the span.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(RegexLiterals, RequiredAndExtracted) {
  // The required list is compared in order, so the rows also fix the tie-breaks: "a.b" offers "a"
  // and "b", equally long and one string each, and the earlier one stays.
  struct Case {
    const char* pattern;
    std::optional<Strings> required;
    // False beside a filled list means that SearchTuning turned the list down, as with the lone
    // "a" of "a.b".
    bool extracted;  // whether Extract accepts them
  } cases[] = {
      {"ERROR", Strings{"ERROR"}, true},
      {"(foo|bar)baz", Strings{"foobaz", "barbaz"}, true},
      {"foo|bar", Strings{"foo", "bar"}, true},
      {"\\d+ms", Strings{"ms"}, true},
      {"a.b", Strings{"a"}, false},
      {"x(?=abc)", Strings{"abc"}, true},
      {"x(?=abc)?", Strings{"x"}, false},
      {"(?i)error", std::nullopt, false},
      {"a(?#note)b", std::nullopt, false},
      {"(a|b|c|d|e)(f|g|h|i)", Strings{"f", "g", "h", "i"}, false},
      {"aa|bb|cc|dd|ee|ff|gg|hh|ii|jj|kk|ll|mm|nn|oo|pp|qq", std::nullopt, false},
      {"ab|cd", Strings{"ab", "cd"}, true},
      {"abc|abc", Strings{"abc"}, true},
      {"ttl=9[0-9]{5}", Strings{"ttl=9"}, true},
      {"user=(alice|bob) ok", Strings{"user=alice ok", "user=bob ok"}, true},
      {"colou?r", Strings{"colo"}, true},
      {"ab+c", Strings{"ab"}, true},
      {"(?:abc)+x", Strings{"abc"}, true},
      {"(?<n>xy)\\<n>", Strings{"xy"}, true},  // \<n> is not a literal "<n>"
      {"(?<n>x)\\<n>", Strings{"x"}, false},
      // Without a name and closer after them, "\<" and "\'" are plain
      // characters, also in front of a "|".
      {"don\\'t|can\\'t", Strings{"don't", "can't"}, true},
      {"x \\<=|y \\>=", Strings{"x <=", "y >="}, true},
      {"[xy]z\\'|qq'", Strings{"z'", "qq'"}, true},
      {"(?'n'ab)\\'n'", Strings{"ab"}, true},
      {"\\.log$", Strings{".log"}, true},
      {"日本語|中文", Strings{"日本語", "中文"}, true},
      {"a\xEF\xBF\xBD" "b", std::nullopt, false},
      {"(ab", std::nullopt, false},
      {"ab)", std::nullopt, false},
      {"", std::nullopt, false},
      {"[abc", std::nullopt, false},
      {"a{x}", std::nullopt, false},
      {"😀+abc", Strings{"abc"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RegexLiterals::Required(c.pattern), c.required);
    auto extracted = RegexLiterals::Extract(c.pattern, false);
    EXPECT_EQ(extracted.has_value(), c.extracted);
    // A refused list comes back unset, so comparing it with the required one would fail for rows
    // such as "a.b".
    if (c.extracted) {
      EXPECT_EQ(extracted, c.required);
    }
    EXPECT_FALSE(RegexLiterals::Extract(c.pattern, true));
  }
  auto a = RegexLiterals::Analyse("foo|bar");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ToString(), "Alternation { Best = [foo, bar], PureLiterals = [foo, bar] }");
}

TEST(RegexClues, CandidatesAndChoice) {
  struct Case {
    const char* pattern;
    // Unset means the pattern gave no analysis at all, as for "ab|cd"; an empty list means it was
    // read but offered no clue, as for "\d+".
    std::optional<std::vector<Strings>> sets;
    std::optional<Strings> chosen;
  } cases[] = {
      {"a.b", std::vector<Strings>{{"a"}, {"b"}}, Strings{"b"}},
      {"[ぁ-ん]x?", std::vector<Strings>{{"\xE3\x81", "\xE3\x82"}}, Strings{"\xE3\x81", "\xE3\x82"}},
      {"[^a]b", std::vector<Strings>{{"b"}}, Strings{"b"}},
      {"[\\d]z", std::vector<Strings>{{"z"}}, Strings{"z"}},
      {"[ab]x?", std::vector<Strings>{{"a", "b"}}, Strings{"a", "b"}},
      {"ab|cd", std::nullopt, std::nullopt},
      {"(?i)x", std::nullopt, std::nullopt},
      {"\\d+", std::vector<Strings>{}, std::nullopt},
      {"e.t", std::vector<Strings>{{"e"}, {"t"}}, std::nullopt},  // both too common
      {"[a-f]q", std::vector<Strings>{{"q"}}, Strings{"q"}},        // six needles: none from the class
      {"é\\.", std::vector<Strings>{{"é"}, {"."}}, Strings{"é"}},
      {"[\xC3\xA0-\xC3\xBF]", std::vector<Strings>{{"\xC3"}}, Strings{"\xC3"}},
      {"(x)y", std::vector<Strings>{{"y"}}, Strings{"y"}},
      {"x*", std::vector<Strings>{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto sets = RegexClues::Candidates(c.pattern);
    EXPECT_EQ(sets, c.sets);
    // An unset result has no sets to choose from, so the expected choice is unset as well.
    std::optional<Strings> chosen = sets ? SearchTuning::ChooseShortClue(*sets) : std::nullopt;
    EXPECT_EQ(chosen, c.chosen);
  }
  EXPECT_TRUE(SearchTuning::IsTooCommon(" "));
  EXPECT_TRUE(SearchTuning::IsTooCommon("r"));
  EXPECT_FALSE(SearchTuning::IsTooCommon("z"));
  EXPECT_FALSE(SearchTuning::IsTooCommon("ee"));
  // An empty list is refused, and one short string is enough to refuse the rest. Length counts in
  // UTF-16 units, not bytes: the emoji passes with two, while "日" has three bytes but one unit and
  // fails.
  EXPECT_FALSE(SearchTuning::AcceptLiterals({}));
  EXPECT_FALSE(SearchTuning::AcceptLiterals({"ab", "c"}));
  EXPECT_TRUE(SearchTuning::AcceptLiterals({"ab", "😀"}));  // two UTF-16 units
  EXPECT_FALSE(SearchTuning::AcceptLiterals({"日"}));
  EXPECT_FALSE(SearchTuning::AcceptLiterals(Strings(17, "ab")));
}

TEST(LiteralFinder, PositionCacheWalksForward) {
  // The empty string is dropped, so two needles remain and the cache has two entries.
  LiteralFinder f({"ab", "", "b"});
  EXPECT_EQ(f.Count(), 2u);
  f.ResetCache();
  EXPECT_EQ(f.IndexOf(Bytes("xabx"), 0), 1);
  // The cache holds the next position of each needle, in needle order. Searching on from 2 leaves
  // "ab" at -1 and keeps the 2 of "b".
  EXPECT_EQ(f.Cache(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(f.IndexOf(Bytes("xabx"), 2), 2);
  EXPECT_EQ(f.Cache(), (std::vector<int64_t>{-1, 2}));
  EXPECT_EQ(f.IndexOf(Bytes("xabx"), 3), -1);
  EXPECT_TRUE(LiteralFinder::Supports(TextEncoding::Utf8()));
  EXPECT_FALSE(LiteralFinder::Supports(TextEncoding::ForCodePage(CodePage::ShiftJis)));
}

TEST(ClueFinder, FoldedClueAnswersMinusOneWhenAbsent) {
  ClueFinder f("elvin", AsciiCaseFold::Anchor("elvin"));
  std::string text = "no match on this line\nbut KELVIN here\n";
  // The second line starts at 22, which puts "ELVIN" at 27; a search from 30 begins beyond it and
  // must answer -1.
  EXPECT_EQ(f.IndexOf(Bytes(text), 0), static_cast<int64_t>(text.find("ELVIN")));
  EXPECT_EQ(f.IndexOf(Bytes(text), 30), -1);
  // Starting exactly at the end is allowed and finds nothing; one past it throws.
  EXPECT_EQ(f.IndexOf(Bytes(text), static_cast<int64_t>(text.size())), -1);
  EXPECT_THROW(f.IndexOf(Bytes(text), static_cast<int64_t>(text.size()) + 1), ArgumentOutOfRangeError);
  ClueFinder n(LiteralFinder({"zz", "q"}));
  n.ResetCache();
  EXPECT_EQ(n.IndexOf(Bytes("aqzz"), 0), 1);
  EXPECT_EQ(n.IndexOf(Bytes("aqzz"), 2), 2);
}

TEST(ClueWatch, DecidesOnceAfterEnoughLines) {
  // 30,000 hits are more than a quarter of 60,000 + 50,000, and this watch gives up on the second
  // call. Once decided it stays silent, even for 1,000,000 more.
  ClueWatch give_up(true);
  give_up.AddHit(30'000);
  EXPECT_FALSE(give_up.GiveUp(60'000));
  EXPECT_TRUE(give_up.GiveUp(50'000));
  EXPECT_FALSE(give_up.Deciding());
  EXPECT_FALSE(give_up.GiveUp(1'000'000));
  ClueWatch keep(true);
  // 27,500 is exactly a quarter of the same 110,000, and here the clue is kept.
  keep.AddHit(27'500);
  EXPECT_FALSE(keep.GiveUp(60'000));
  EXPECT_FALSE(keep.GiveUp(50'000));
  EXPECT_FALSE(keep.Deciding());
  ClueWatch idle(false);
  idle.AddHit(1'000'000);
  EXPECT_FALSE(idle.GiveUp(200'000));
}

}  // namespace
}  // namespace tarnik::core
