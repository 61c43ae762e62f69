/*
 * Checks that a search can be answered from a line's skeleton key instead of the line itself.
 * ForLiteral and ForRegex accept or refuse a search text; an accepted one becomes a pattern that
 * judges keys as Match, NoMatch or Undecided. In the keys, 9 stands for digits, a for letters and
 * u for non-ASCII text, while symbols stay as they are. A dictionary judges its keys once, and a
 * line then takes the verdict stored under its key's id. Random lines are used to compare those
 * verdicts with the expression engine and a plain substring search.
 */
#include "container/format/skeleton_pattern.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "container/format/line_skeleton.h"
#include "container/sections/skeleton_counter.h"
#include "container/format/skeleton_dictionary.h"
#include "core/search/regex.h"
#include "core/search/regex_dialect.h"

namespace tarnik::qor::skeleton {
namespace {

TEST(SkeletonPattern, Symbols) {
  EXPECT_TRUE(SkeletonPattern::IsSymbol('\t'));
  EXPECT_TRUE(SkeletonPattern::IsSymbol(' '));
  EXPECT_TRUE(SkeletonPattern::IsSymbol('~'));
  EXPECT_FALSE(SkeletonPattern::IsSymbol('a'));
  EXPECT_FALSE(SkeletonPattern::IsSymbol('Z'));
  EXPECT_FALSE(SkeletonPattern::IsSymbol('0'));
  EXPECT_FALSE(SkeletonPattern::IsSymbol('\n'));
  // 0x7F follows '~' directly but is a control character, and 0xE9 is above ASCII, so the range of
  // symbols ends at '~'.
  EXPECT_FALSE(SkeletonPattern::IsSymbol(0x7F));
  EXPECT_FALSE(SkeletonPattern::IsSymbol(0xE9));

  EXPECT_TRUE(SkeletonPattern::ForLiteral(": "));
  EXPECT_TRUE(SkeletonPattern::ForLiteral("[*](.)"));
  // A key keeps no particular letter or digit: 404 and 505 would look the same in it, so a literal
  // holding either kind of character gives no pattern.
  EXPECT_FALSE(SkeletonPattern::ForLiteral("ERROR"));
  EXPECT_FALSE(SkeletonPattern::ForLiteral("404"));
  EXPECT_FALSE(SkeletonPattern::ForLiteral(""));
  EXPECT_FALSE(SkeletonPattern::ForLiteral("：")); // a full-width colon is not ASCII
}

TEST(SkeletonPattern, Grammar) {
  const char* accepted[] = {
      "^\\d{4}-\\d\\d-\\d\\d$", "(?:\\[|\\()", "[0-9]+\\.[0-9]+", ",", "\\t", "^$", "(,|;)*?", ",{2}", ",{2,}",
      ",{2,5}?", "[-,]", "[,-]", "[\\d.]", "[\\]]", "\\\\", "(|,)", "((,))", "\\.+", "[,^]", "[-,-]",
      "\t", " ", "\\ ", ",{0}",
  };
  for (const char* p : accepted) EXPECT_TRUE(SkeletonPattern::ForRegex(p, false)) << p;
  // Refused are parts whose answer depends on something a key has lost, such as [1-5], 9 or [a],
  // and syntax outside the small grammar, such as lookaheads, back references and possessive
  // repeats. Malformed input such as "[,", ",{3,2}" or a lone backslash gives no pattern either,
  // instead of throwing.
  const char* refused[] = {
      "\\w+",  "a.b",       "[^,]", "[1-5]",   "(?=:)", ",{1,2}+", ",{1234567}", "",     ".",     "[]",
      "[,",    "(,",        ",)",   "*",       ",**",   "{2}",     ",{3,2}",     ",{}",   ",{,2}", "\\d\\D",
      "\\s",   "\\b",       "\\n",  "\\x41",   "\\1",   "(?<n>,)", "(?i),",      "[,-.]", "[[]",
      "é",     "\\",        "9",    "[a]",     "^*",    ",?+",     ",{2}{3}",    "\n",    "}",     "]",
  };
  for (const char* p : refused) EXPECT_FALSE(SkeletonPattern::ForRegex(p, false)) << p;
  // The mark is set for \d only while the second argument is false. [0-9] names the ASCII digits
  // alone and so never needs it.
  EXPECT_TRUE(SkeletonPattern::ForRegex("\\d", false)->DigitMark());
  EXPECT_FALSE(SkeletonPattern::ForRegex("\\d", true)->DigitMark());
  EXPECT_FALSE(SkeletonPattern::ForRegex("[0-9]", false)->DigitMark());
  // The linear-time engine caps repeat counts; a count it cannot take gives nothing.
  EXPECT_FALSE(SkeletonPattern::ForRegex(",{5000}", false));
}

TEST(SkeletonPattern, Decide) {
  auto p = SkeletonPattern::ForRegex("\\d+:\\d+", false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Decide("99:99 a", false), SkeletonVerdict::Match);
  EXPECT_EQ(p->Decide("a: a", false), SkeletonVerdict::NoMatch);
  EXPECT_EQ(p->Decide("u: a", false), SkeletonVerdict::Undecided);  // a non-ASCII digit may hide in "u"
  // The second argument of Decide says that the key is only the head of a longer one. The end of a
  // head is not the end of the line, so ",$" on "a," turns from Match into Undecided.
  auto end = SkeletonPattern::ForRegex(",$", false);
  EXPECT_EQ(end->Decide("a,", false), SkeletonVerdict::Match);
  EXPECT_EQ(end->Decide("a,", true), SkeletonVerdict::Undecided);
  EXPECT_EQ(end->Decide("a,a", false), SkeletonVerdict::NoMatch);
  auto tab = SkeletonPattern::ForRegex("\\t", false);
  EXPECT_EQ(tab->Decide("a\ta", false), SkeletonVerdict::Match);
  // A tab found inside a head is a match whatever follows, so being cut does not matter here.
  EXPECT_EQ(tab->Decide("a\ta", true), SkeletonVerdict::Match);
  auto colon = SkeletonPattern::ForLiteral(": ");
  EXPECT_EQ(colon->Decide("a: a", false), SkeletonVerdict::Match);
  EXPECT_EQ(colon->Decide("a:a", false), SkeletonVerdict::NoMatch);
  // Metacharacters of a literal are literal.
  auto dots = SkeletonPattern::ForLiteral("...");
  // Read as an expression, three dots would match any three characters of "a.a.a".
  EXPECT_EQ(dots->Decide("a.a.a", false), SkeletonVerdict::NoMatch);
  EXPECT_EQ(dots->Decide("a...", false), SkeletonVerdict::Match);

  // The newline at the end of the third key marks it as a head; a line's own text has none. Ids
  // follow the order of the keys given here.
  SkeletonDictionary dict({"a: a", "9:9", std::string(16, ',') + "\n"});
  auto verdicts = dict.Judge(*SkeletonPattern::ForRegex(":", false));
  // There is one verdict for each 16-bit id, also for ids without a key, so a stored id can index
  // the result without a range check. The unused ids from 3 on stay Undecided.
  ASSERT_EQ(verdicts.size(), 65'536u);
  EXPECT_EQ(verdicts[0], SkeletonVerdict::Match);
  EXPECT_EQ(verdicts[1], SkeletonVerdict::Match);
  EXPECT_EQ(verdicts[2], SkeletonVerdict::Undecided);  // a head: the colon may come later
  for (size_t i = 3; i < verdicts.size(); ++i) ASSERT_EQ(verdicts[i], SkeletonVerdict::Undecided) << i;
  EXPECT_EQ(dict.Judge(*SkeletonPattern::ForRegex(",", false))[2], SkeletonVerdict::Match);
}

std::vector<std::string> MixedLog(size_t lines) {
  // The fixed seed repeats the same random numbers in every run, so a failing line can be produced
  // again.
  std::mt19937 rng(3);
  const char* words[] = {"ERROR", "info", "Disk", "x", "日本語", "ｴﾗｰ", "café", "Ab12"};
  const char* symbols[] = {": ", " - ", ",", "[", "]", "(", ")", "=", ".", "\t", " ", "/", "::", "#"};
  const char* digits[] = {"7", "2024", "00", "١٢", "３", "0.5"};  // Arabic-Indic and full-width digits too
  std::vector<std::string> out;
  for (size_t i = 0; i < lines; ++i) {
    std::string line;
    switch (rng() % 4) {
      case 0: line = "2024-01-" + std::to_string(10 + rng() % 20) + " 12:00:0" + std::to_string(rng() % 10) + " "; break;
      case 1: line = "[" + std::to_string(rng() % 1000) + "] "; break;
      default: break;
    }
    // Zero parts are possible, and with no prefix chosen above this can give an empty line, which
    // "^$" and "^,*$" need.
    size_t parts = rng() % 12;
    for (size_t k = 0; k < parts; ++k) {
      switch (rng() % 3) {
        case 0: line += words[rng() % std::size(words)]; break;
        case 1: line += symbols[rng() % std::size(symbols)]; break;
        default: line += digits[rng() % std::size(digits)]; break;
      }
    }
    if (rng() % 40 == 0) line += std::string(170, ',');  // past the kept classes
    if (rng() % 10 == 0) line += ",";
    out.push_back(line);
  }
  return out;
}

TEST(SkeletonPattern, JudgeAgreesWithTheExpressionEngine) {
  std::vector<std::string> lines = MixedLog(4000);
  SkeletonCounter counter;
  char key[LineSkeleton::kMaxKeyLength];
  // KeyOf writes into the shared buffer and returns the length, so the view is good only until the
  // next call and must be used at once.
  for (const auto& l : lines) counter.AddCounted(std::string_view(key, SkeletonCounter::KeyOf(l, key)), 1);
  auto dict = counter.BuildDictionary(65'534, 0.0);
  ASSERT_TRUE(dict);
  // A small dictionary with heads standing in for long shapes.
  std::vector<std::string> keys = dict->Keys();
  keys.push_back(std::string(16, ',') + "\n");
  SkeletonDictionary with_heads(std::move(keys));

  const char* patterns[] = {
      ": ",        "^\\d{4}-\\d\\d-\\d\\d",  "\\d+:\\d+",  ",$",         "\\t",    "[0-9]+\\.[0-9]+",
      "(?:\\[|\\()", "^$",                   "\\d",        "^\\[\\d+\\]", "\\d{3}", "[-:]{2}",
      "\\)$",              " - |::",     "^\\d",        "[\\d]\\d", ",{3,}",  "^,*$",
      "\\d$",      "\\d\\.\\d",              "#?\\d+\\]",  "^ ",          "= ",     ",,,,,,,,,,,,,,,,,,,,",
  };
  int decided = 0;
  for (const char* pattern : patterns) {
    // As a search hands them over: after the dialect's normalisation.
    const std::string normalized = core::RegexDialect::Normalize(pattern);
    auto shape = SkeletonPattern::ForRegex(normalized, false);
    // Each listed pattern has to be accepted; a refused one would otherwise drop out of the
    // comparison unseen.
    ASSERT_TRUE(shape) << pattern;
    core::Regex engine(normalized);
    auto verdicts = with_heads.Judge(*shape);
    for (const auto& line : lines) {
      auto id = with_heads.IdOfLine(std::string_view(key, SkeletonCounter::KeyOf(line, key))).first;
      SkeletonVerdict v = verdicts[id];
      if (v == SkeletonVerdict::Undecided) continue;
      ++decided;
      // Many lines share one id, so this also shows that lines of one shape agree: a single line
      // on which the engine differs from the verdict fails the test. Both Match and NoMatch are
      // checked.
      ASSERT_EQ(v == SkeletonVerdict::Match, engine.IsMatch(line)) << pattern << " on " << line;
    }
  }
  // The count is of pattern and line pairs: 24 patterns times 4000 lines make 96,000, so more than
  // half must be decided.
  EXPECT_GT(decided, 50'000);  // the judge must decide most lines, not dodge them

  // Literals against a plain substring search.
  for (const char* literal : {": ", " - ", "]", "\t", "..", ",,,"}) {
    auto shape = SkeletonPattern::ForLiteral(literal);
    ASSERT_TRUE(shape);
    auto verdicts = with_heads.Judge(*shape);
    for (const auto& line : lines) {
      auto id = with_heads.IdOfLine(std::string_view(key, SkeletonCounter::KeyOf(line, key))).first;
      if (verdicts[id] == SkeletonVerdict::Undecided) continue;
      // A byte search is exact here, as these literals are ASCII and no byte of a multi-byte UTF-8
      // character can equal an ASCII one.
      ASSERT_EQ(verdicts[id] == SkeletonVerdict::Match, line.find(literal) != std::string::npos) << literal << " on " << line;
    }
  }
}

}  // namespace
}  // namespace tarnik::qor::skeleton
