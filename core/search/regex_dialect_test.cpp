/*
 * Pins down the dialect from four sides: the rewrite and refusals of RegexDialect, the matching
 * behaviour of Regex, its group numbers and deadline, and the RegexSyntax scanners. Much of it is
 * table-driven, with a trace or streamed text naming the row that failed. The matching tests
 * compare engine modes as well as results, running the same pattern under JIT and interpreter, and
 * in byte mode and UTF mode. Refusal texts are compared literally, so rewording a message in the
 * sources means changing it here too.
 */
#include "core/search/regex_dialect.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/search/regex.h"
#include "core/search/regex_syntax.h"

namespace tarnik::core {
namespace {

// The rows come in look-alikes that must stay as they are: a back-reference "(?P=year)", a call
// "(?P>name)", and the opening inside a class, after an escape, or in a comment. In
// "(?#(?P<a>)(?P<b>c)" the comment already ends at the first ")", so the second opening is a real
// group and is rewritten. After "(?-x)" a "#" is plain text and hides nothing.
TEST(RegexDialect, NormalizeRewritesOnlyGroupOpenings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"(?P<year>\\d{4})-(?P=year)", "(?<year>\\d{4})-(?P=year)"},
      {"[(?P<]", "[(?P<]"},
      {"\\(?P<x>", "\\(?P<x>"},
      {"(?x) # (?P<a> comment\n(?P<b>c)", "(?x) # (?P<a> comment\n(?<b>c)"},
      // Scoped free spacing ends with its group.
      {"(?x: # (?P<a>\n)(?P<b>c)", "(?x: # (?P<a>\n)(?<b>c)"},
      {"(?-x)# (?P<a>x)", "(?-x)# (?<a>x)"},
      {"(?#(?P<a>)(?P<b>c)", "(?#(?P<a>)(?<b>c)"},
      {"(?P>name)(?P<n>x)", "(?P>name)(?<n>x)"},
      {"[[:alpha:](?P<a>]", "[[:alpha:](?P<a>]"},
      {"no groups [[:x:]] (?P=a)", "no groups [[:x:]] (?P=a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegexDialect::Normalize(c.in), c.out) << c.in;
}

TEST(RegexDialect, CheckRefusesPosixClassesWithTheirReplacement) {
  // The class has a Unicode counterpart, so the message carries both the ASCII range and \p{L}.
  auto alpha = RegexDialect::Check("[[:alpha:]]+", false);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->en,
            "POSIX classes such as [[:alpha:]] are not supported (they would mean something else). Use [A-Za-z] "
            "instead (the same ASCII range; to include Japanese and other scripts, use \\p{L})");
  EXPECT_EQ(alpha->ja,
            "[[:alpha:]] のような POSIX 文字クラスは使えません（別の意味で探してしまいます）。[A-Za-z] "
            "を使ってください（ASCII の範囲。日本語なども含めるなら \\p{L}）");
  // Ignore case makes no difference here, because the POSIX test runs before anything is compiled.
  // No Unicode counterpart is offered for this class, so the text closes right after the range.
  auto blank = RegexDialect::Check("x[[:blank:]]", true);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->en,
            "POSIX classes such as [[:blank:]] are not supported (they would mean something else). Use [ \\t] "
            "instead (the same ASCII range)");
  // A name missing from the table is still refused, since the syntax is the problem, but without
  // advice.
  auto foo = RegexDialect::Check("[[:foo:]]", false);
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->en, "POSIX classes such as [[:foo:]] are not supported (they would mean something else)");
  EXPECT_EQ(foo->ja, "[[:foo:]] のような POSIX 文字クラスは使えません（別の意味で探してしまいます）");
  // Upper-case names are not POSIX classes: the engine takes the pattern.
  EXPECT_FALSE(RegexDialect::Check("[[:Alpha:]]", false));
  // The backslash before the last bracket breaks up the ":]" that the scan needs, so this goes on
  // to the compiler and is accepted as literal characters.
  EXPECT_FALSE(RegexDialect::Check("\\[:alpha:\\]", false));
}

TEST(RegexDialect, CheckSuggestsBlocksForScriptNames) {
  // Three spellings lead to the same advice: a different letter case, the negated \P, and use
  // inside a class.
  for (const char* p : {"\\p{Han}+", "\\p{han}", "[\\P{HAN}]"}) {
    auto r = RegexDialect::Check(p, false);
    ASSERT_TRUE(r) << p;
    // Searching backwards from position 0 can succeed just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r->en.rfind("Invalid regular expression: ", 0), 0u);
    EXPECT_NE(r->en.find("is not supported; use \\p{IsCJKUnifiedIdeographs}: the main range of kanji"),
              std::string::npos)
        << r->en;
    EXPECT_NE(r->ja.find("は使えません。\\p{IsCJKUnifiedIdeographs} を使ってください。漢字の主な範囲"),
              std::string::npos);
  }
  // The table's name is matched without regard to case, yet the message repeats the name as the
  // user typed it.
  auto typed = RegexDialect::Check("\\p{hiRAGana}", false);
  ASSERT_TRUE(typed);
  EXPECT_NE(typed->en.find(" (\\p{hiRAGana} is not supported; use \\p{IsHiragana}: almost the same range)"),
            std::string::npos);
  auto foo = RegexDialect::Check("\\p{Foo}", false);
  ASSERT_TRUE(foo);
  // The offset is counted to just after the closing brace: "\p{Foo}" is seven characters long. No
  // script hint follows, as Foo is not in the table.
  EXPECT_EQ(foo->en, "Invalid regular expression: Invalid pattern '\\p{Foo}' at offset 7. Unknown property 'Foo'.");
  auto paren = RegexDialect::Check("(", false);
  ASSERT_TRUE(paren);
  EXPECT_EQ(paren->en, "Invalid regular expression: Invalid pattern '(' at offset 1. Not enough )'s.");
  EXPECT_EQ(paren->ja, "正規表現が正しくありません: Invalid pattern '(' at offset 1. Not enough )'s.");
  // The Python-style opening passes because Check normalizes before it compiles.
  EXPECT_FALSE(RegexDialect::Check("(?P<y>\\d{4})-\\k<y>", true));
}

// The dialect as a table: pattern, ignore case, line, and whether it matches.
TEST(RegexDialect, MatchingTable) {
  // Some rows depend on numbering. In "(?<y>\d)(x)\2\1" the unnamed group is 1 and y is 2, so
  // "5x5x" matches and "5xx5" does not. Under (?n) plain parentheses do not capture, which makes x
  // group 1 and "abb" a match. With no group 111, "\111" is octal for "I" and the remaining digits
  // are literal. In "[a-z-[d-f-[e]]]" the inner subtraction gives e back, so "abe" matches and
  // "abd" fails.
  struct Case {
    const char* pattern;
    bool icase;
    const char* line;
    bool match;
  } cases[] = {
      {"ERROR", false, "an ERROR here", true},
      {"error", false, "an ERROR here", false},
      {"error", true, "an ERROR here", true},
      // Kelvin sign under ignore case; the long s is not an "s".
      {"kelvin", true, "\xE2\x84\xAA" "elvin", true},
      {"s", true, "\xC5\xBF", false},
      {"S", true, "s", true},
      {"[a-z]+$", true, "\xC5\xBF", false},
      {"[^s]", true, "\xC5\xBF", true},
      {"\xC5\xBF", true, "s", false},
      {"[\\u0080-\\uFFFF]", true, "s", false},
      {"[\\u0080-\\uFFFF]", true, "k", true},
      {"[^\\u017F]", true, "s", true},
      {"[^k]", true, "\xE2\x84\xAA", false},
      // \d takes every decimal digit, full-width ones too.
      {"^\\d{3}$", false, "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", true},
      {"^\\d$", false, "\xE2\x91\xA0", false},  // circled one is not a decimal digit
      // \w: letters, non-spacing marks, decimal digits, connector punctuation.
      {"^\\w+$", false, "日本語_abc", true},
      {"^\\w$", false, "\xE2\x80\xBF", true},          // U+203F undertie (Pc)
      {"^\\w$", false, "\xCC\x81", true},              // U+0301 combining acute (Mn)
      {"^\\w$", false, "\xE2\x91\xA0", false},         // U+2460 circled one (No)
      {"^\\W$", false, "\xE2\x91\xA0", true},
      {"a\\b", false, "a\xE2\x91\xA0", true},
      {"^[\\W\\d]+$", false, "1-2", true},
      {"^[^\\W\\d]+$", false, "ab", true},
      {"^[^\\W\\d]+$", false, "a1", false},
      // \v is the one character U+000B.
      {"a\\vb", false, "a\x0B" "b", true},
      {"a\\vb", false, "a\nb", false},
      {"a[\\v]b", false, "a\x0C" "b", false},
      // Class subtraction, nested too.
      {"^[a-z-[aeiou]]+$", false, "bcd", true},
      {"^[a-z-[aeiou]]+$", false, "bad", false},
      {"^[a-z-[d-f-[e]]]+$", false, "abe", true},
      {"^[a-z-[d-f-[e]]]+$", false, "abd", false},
      {"^[^a-z-[xyz]]$", false, "x", false},
      {"^[^a-z-[xyz]]$", false, "A", true},
      // Blocks, and their complements inside classes.
      {"^\\p{IsHiragana}+$", false, "ひらがな", true},
      {"\\p{IsHiragana}", false, "カタカナ", false},
      {"^[\\p{IsKatakana}ｦ-ﾟ]+$", false, "カタｶﾀ", true},
      {"^\\P{IsBasicLatin}$", false, "é", true},
      {"^[\\P{IsBasicLatin}a]+$", false, "éa", true},
      {"^[^\\P{IsBasicLatin}]$", false, "é", false},
      {"^\\p{IsCJKUnifiedIdeographs}+$", false, "漢字", true},
      {"^\\p{Lu}\\p{Ll}+$", false, "Hello", true},
      {"^\\P{L}+$", false, "123", true},
      // A surrogate pair written as escapes is the one character; a lone
      // surrogate never matches.
      {"^\\uD83D\\uDE00$", false, "😀", true},
      {"\\uD83D", false, "😀", false},
      {"^[\\uD83D\\uDE00-\\uD83D\\uDE4F]$", false, "😃", true},
      {"^[^\\uD800]$", false, "x", true},
      {"^.$", false, "😀", true},
      // Escapes.
      {"\\x41\\u0042\\cC", false, "AB\x03", true},
      {"\\101", false, "A", true},  // no group 101: an octal escape
      {"\\e\\a\\f", false, "\x1B\x07\x0C", true},
      {"\\.\\*\\「", false, ".*「", true},
      {"a{,2}", false, "a{,2}", true},  // not a quantifier: literal
      {"a{2", false, "a{2", true},
      {"x{2}", false, "xx", true},
      {"^a{2,3}?$", false, "aaa", true},
      // Free spacing and comments.
      {"(?x) a b # comment\n c", false, "abc", true},
      {"(?x) a \\  b", false, "a b", true},
      {"(?x)[ ]", false, " ", true},
      {"a(?#note)b", false, "ab", true},
      {"a(?#note)*b", false, "aaab", true},
      // Options.
      {"(?i)abc", false, "ABC", true},
      {"a(?i:b)c", false, "aBc", true},
      {"a(?i:b)c", false, "aBC", false},
      {"(?i)a(?-i)b", false, "Ab", true},
      {"(?i)a(?-i)b", false, "AB", false},
      {"(a(?i)b|c)", false, "C", true},
      {"(?s)a.b", false, "a\nb", true},
      {"a.b", false, "a\nb", false},
      {"(?m)^b", false, "a\nb", true},
      {"^b", false, "a\nb", false},
      // Groups, lookaround, back-references.
      {"(?<=a)b", false, "ab", true},
      {"(?<!a)b", false, "ab", false},
      {"(?<=ab|c)d", false, "cd", true},
      {"a(?=b)", false, "ac", false},
      {"(?>a+)b", false, "aab", true},
      {"(\\w)\\1", false, "xx", true},
      {"(\\w)\\1", false, "xy", false},
      {"(?<q>['\"]).*\\k<q>", false, "say 'hi'", true},
      {"(?'q'x)\\k'q'", false, "xx", true},
      {"(?<n>a)\\<n>", false, "aa", true},
      {"\\< ", false, "< ", true},
      {"^[\\d-z]+$", false, "1-z", true},
      {"(?<y>\\d)(x)\\2\\1", false, "5x5x", true},
      {"(?<y>\\d)(x)\\2\\1", false, "5xx5", false},
      // Digits naming no group, however many, fall back to an octal escape.
      {"(a)\\11111111111111111111", false, "aI11111111111111111", true},
      {"(a)\\11111111111111111111", false, "aI1111111111111111", false},
      {"(?n)(a)(?<x>b)\\1", false, "abb", true},
      {"(?<n>a)|(?<n>b)\\k<n>", false, "bb", true},
      {"(a)?(?(1)b|c)", false, "ab", true},
      {"^(a)?(?(1)b|c)$", false, "b", false},
      {"^(?<x>a)?(?(x)b|c)$", false, "c", true},
      {"^(?(ab)a.|x)$", false, "ac", false},
      {"^(?(ab)a.|x)$", false, "ab", true},
      {"^(?(?!a)x|a)$", false, "x", true},
      // POSIX-like brackets with upper-case names are skipped inside a class.
      {"[[:Alpha:]]", false, "[]", true},
      {"[[:Alpha:]]", false, "A]", false},
      {"[]a]", false, "]", true},
      {"[^]a]", false, "b", true},
      {"[a-]", false, "-", true},
      // Anchors quantified.
      {"^*a", false, "a", true},
      {"\\Aa\\z", false, "a", true},
      {"a\\Z", false, "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    RegexOptions options;
    options.IgnoreCase = c.icase;
    options.Compiled = true;
    std::string line = c.line;
    // A pattern refused by mistake fails its own row, and the loop goes on with the rest of the
    // table.
    try {
      Regex r(RegexDialect::Normalize(c.pattern), options);
      // The translated pattern is printed on failure, since a wrong answer may come from the
      // translation as well as from the engine.
      EXPECT_EQ(r.IsMatch(line), c.match) << "engine: " << r.EnginePattern();
      // The interpreter agrees with the JIT, and UTF mode with byte mode.
      options.Compiled = false;
      Regex slow(RegexDialect::Normalize(c.pattern), options);
      EXPECT_EQ(slow.IsMatch(line), c.match);
      options.Compiled = true;
      // This changes the path taken for ASCII lines alone; a line with other characters is matched
      // in UTF mode either way.
      options.AsciiFastPath = false;
      Regex utf(RegexDialect::Normalize(c.pattern), options);
      EXPECT_EQ(utf.IsMatch(line), c.match);
    } catch (const RegexParseError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // A NUL written as \0.
  Regex nul("a\\0b");
  // The length is given explicitly because a plain C string would end at the NUL and leave just
  // "a".
  EXPECT_TRUE(nul.IsMatch(std::string("a\0b", 3)));
}

// Refusals: the exact text for the dialect's own errors, a clear word for
// what the engine cannot do, and engine-only syntax refused outright.
TEST(RegexDialect, RefusalTable) {
  // Rows hold only the end of the message, because the part before it repeats the pattern. Several
  // of them are valid in PCRE2 itself, such as "a*+", "(?R)", "\K" and "\Qa\E", and must not slip
  // through the translator. In "(?<=a|bc*)d" one unbounded branch is enough for a refusal.
  struct Case {
    const char* pattern;
    const char* reason;  // the end of the refusal
  } cases[] = {
      {"(", "at offset 1. Not enough )'s."},
      {"a)", "at offset 2. Too many )'s."},
      {"[abc", "Unterminated [] set."},
      {"*a", "Quantifier '*' following nothing."},
      {"a**", "Nested quantifier '*'."},
      {"a*+", "Nested quantifier '+'."},  // possessive quantifiers are not in the dialect
      {"a{3}{2}", "Nested quantifier '{'."},
      {"(*UTF)a", "Quantifier '*' following nothing."},
      {"(?|a)", "Unrecognized grouping construct."},
      {"(?R)", "Unrecognized grouping construct."},
      {"(?&n)", "Unrecognized grouping construct."},
      {"(?P<n>a)", "Unrecognized grouping construct."},  // not normalized
      {"(?P=n)", "Unrecognized grouping construct."},
      {"\\h", "Unrecognized escape sequence \\h."},
      {"\\K", "Unrecognized escape sequence \\K."},
      {"\\Qa\\E", "Unrecognized escape sequence \\Q."},
      {"\\x{41}", "Insufficient hex digits."},
      {"\\u12", "Insufficient hex digits."},
      {"\\pL", "Incomplete \\p{X} character escape."},
      {"\\pLxx", "Malformed \\p{X} character escape."},
      {"\\<x>", "Reference to undefined group name 'x'."},
      {"\\p{Han}", "Unknown property 'Han'."},
      {"\\p{lu}", "Unknown property 'lu'."},
      {"\\p{ishiragana}", "Unknown property 'ishiragana'."},
      {"a\\", "Illegal \\ at end of pattern."},
      {"\\1", "Reference to undefined group number 1."},
      {"(a)\\k<b>", "Reference to undefined group name 'b'."},
      {"\\k", "Malformed \\k<...> named back reference."},
      {"[z-a]", "[x-y] range in reverse order."},
      {"[a-\\d]", "Cannot include class \\d in character range."},
      {"[a-z-[b]c]", "A subtraction must be the last element in a character class."},
      {"a{3,2}", "Illegal {x,y} with x > y."},
      {"a{70000}", "Repetition counts above 65535 are not supported."},
      {"(?<=a+)b", "variable-length and unbounded look-behind are not supported."},
      {"(?<=a|bc*)d", "variable-length and unbounded look-behind are not supported."},
      {"(?<a-b>x)", "Balancing groups are not supported."},
      {"(?<0>x)", "Capture number cannot be zero."},
      {"(a)(?(2)b)", "reference to undefined group."},
      {"(?(a)b|c|d)", "Too many | in (?()|)."},
      {"\\cé", "Unrecognized control character."},
      {"(?i)*", "Quantifier '*' following nothing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      // The pattern is compiled as written, without Normalize, which is why "(?P<n>a)" is refused
      // here while Check accepts that spelling.
      Regex r(c.pattern);
      ADD_FAILURE() << "accepted, engine: " << r.EnginePattern();
    } catch (const RegexParseError& e) {
      std::string m = e.what();
      EXPECT_EQ(m.rfind("Invalid pattern '", 0), 0u) << m;
      std::string want = c.reason;
      // The size is compared first: with a message shorter than the wanted ending the subtraction
      // would wrap around, and compare would throw for a position past the end.
      EXPECT_TRUE(m.size() >= want.size() && m.compare(m.size() - want.size(), want.size(), want) == 0) << m;
    }
  }
}

TEST(RegexDialect, GroupsUseTheDialectNumbering) {
  // Unnamed groups are numbered first from left to right, then the named ones: (\d\d) is 1, (x) is
  // 2, year is 3 and day is 4.
  Regex r("(?<year>\\d{4})-(\\d\\d)-(?<day>\\d\\d)(x)?");
  ASSERT_EQ(r.GroupCount(), 4);
  EXPECT_EQ(r.GroupNumberFromName("year"), 3);
  EXPECT_EQ(r.GroupNumberFromName("day"), 4);
  EXPECT_EQ(r.GroupNumberFromName("1"), 1);
  EXPECT_EQ(r.GroupNumberFromName("nope"), -1);
  // Digits name a number, also one a named group holds.
  EXPECT_EQ(r.GroupNumberFromName("3"), 3);
  // The name is read as a number, so a leading zero does not matter.
  EXPECT_EQ(r.GroupNumberFromName("04"), 4);
  EXPECT_EQ(r.GroupNumberFromName("0"), 0);
  // Digits beyond the last group give -1 like an unknown name, and so does a number too large for
  // int32_t, as in the next check.
  EXPECT_EQ(r.GroupNumberFromName("5"), -1);
  EXPECT_EQ(r.GroupNumberFromName("99999999999"), -1);
  RegexMatch m;
  // The match holds views of the text rather than copies, so the text has to outlive the checks
  // below; a string literal does.
  ASSERT_TRUE(r.Match("on 2024-05-17.", 0, m));
  EXPECT_EQ(m.Value(0), "2024-05-17");
  EXPECT_EQ(m.Value(1), "05");
  // The optional (x) took no part in the match. That is reported as an unsuccessful group, not as
  // a successful empty one.
  EXPECT_FALSE(m.Group(2).Success);
  EXPECT_EQ(m.Value(3), "2024");
  EXPECT_EQ(m.Value(4), "17");
  // "on " takes three bytes, so the year starts at offset 3.
  EXPECT_EQ(m.Group(3).Index, 3u);

  // A numeric name shares the slot of the unnamed group with that number.
  Regex shared("(?<1>a)(b)");
  // Both groups write to number 1, so there is one group, and the later capture "b" is what
  // remains after the match.
  ASSERT_EQ(shared.GroupCount(), 1);
  ASSERT_TRUE(shared.Match("ab", 0, m));
  EXPECT_EQ(m.Value(1), "b");
  // A numeric name beyond the unnamed groups pushes named ones further.
  Regex skip("(?<2>a)(b)(?<n>c)");
  // The unnamed (b) is 1 and 2 is taken by the numeric name, which leaves 3 for n.
  EXPECT_EQ(skip.GroupNumberFromName("n"), 3);

  // Ill-formed bytes count as U+FFFD and positions refer to the subject.
  Regex fffd("a.b");
  // The byte FF becomes the three bytes EF BF BD, so the subject is six bytes long although four
  // were passed in. Offsets must be applied to Subject(), not to the caller's text.
  ASSERT_TRUE(fffd.Match("xa\xFF" "b", 0, m));
  EXPECT_EQ(m.Subject(), "xa\xEF\xBF\xBD" "b");
  EXPECT_EQ(m.Group(0).Index, 1u);
  // A lead byte without its continuation counts as one U+FFFD, so the anchored single character
  // matches.
  EXPECT_TRUE(Regex("^\\uFFFD$").IsMatch("\xC3"));
}

// On ASCII text the byte-mode variant must answer exactly like UTF mode,
// groups and positions included.
TEST(RegexDialect, ByteModeAgreesWithUtfModeOnAsciiText) {
  const char* patterns[] = {
      "\\d{3}-\\d{4}", "\\w+", "\\W", "\\bab\\b", "\\Bb", "[a-z-[aeiou]]+", "[^\\W\\d]", "\\p{Lu}\\p{Ll}",
      "\\P{IsBasicLatin}", "[\\p{IsBasicLatin}-[a-m]]+", "[\\u0000-\\uFFFF]x", "ss", "[r-t]+", "[^s]", "k",
      "[j-l]", "\\u212A", "[\\u2100-\\u2130]", "(?i)K", "\\s+\\S", "(a)|b\\1", "(?<n>[ab])\\k<n>", ".\\Z",
      "^(?:a|ab)(c|bcd)(d*)$", "(?<=\\d)x", "[\\x00-\\x1F]", "\\uFFFD", "é|e", "[é-ú]|z",
  };
  // The fixed seed makes a failure repeatable. The sequence of mt19937 is set by the C++ standard,
  // and taking remainders avoids the library's distributions, whose results may differ between
  // platforms.
  std::mt19937 rng(99);
  // "k" and "s" appear in both cases because they have case partners outside ASCII. All characters
  // are ASCII, without which the fast path would not be taken.
  const std::string alphabet = "abcdkKsSxXzZ01 -_\t\x0B.!";
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    std::string l;
    // Lengths run from 0 to 11, so empty lines are covered too.
    for (size_t n = rng() % 12; n > 0; --n) l += alphabet[rng() % alphabet.size()];
    lines.push_back(l);
  }
  for (const char* p : patterns) {
    for (bool icase : {false, true}) {
      SCOPED_TRACE(std::string(p) + (icase ? " icase" : ""));
      // The two differ in the last field alone, AsciiFastPath. The empty braces leave the timeout
      // at zero, which selects the default.
      RegexOptions fast{icase, true, {}, true}, utf{icase, true, {}, false};
      Regex a(p, fast), b(p, utf);
      for (const auto& l : lines) {
        RegexMatch ma, mb;
        bool ra = a.Match(l, 0, ma), rb = b.Match(l, 0, mb);
        ASSERT_EQ(ra, rb) << "line: " << l;
        // Without a match there are no positions to compare.
        if (!ra) continue;
        // Starting at 0 includes the whole match. Groups that took no part are compared too, so
        // both modes must report them alike.
        for (int32_t g = 0; g <= a.GroupCount(); ++g) {
          ASSERT_EQ(ma.Group(g).Success, mb.Group(g).Success);
          ASSERT_EQ(ma.Group(g).Index, mb.Group(g).Index);
          ASSERT_EQ(ma.Group(g).Length, mb.Group(g).Length);
        }
      }
    }
  }
}

TEST(RegexDialect, ClonesShareTheCodeButNotTheState) {
  // The options ask for JIT so that the last check can confirm it; the omitted field keeps the
  // fast path on.
  Regex r("(a)(b)?", RegexOptions{false, true, {}});
  Regex c = r.Clone();
  RegexMatch m1, m2;
  ASSERT_TRUE(r.Match("ab", 0, m1));
  // The clone has to find its own "a" at offset 1 of "xa", not the "ab" that r has just matched.
  ASSERT_TRUE(c.Match("xa", 0, m2));
  EXPECT_EQ(m2.Value(0), "a");
  EXPECT_EQ(c.EnginePattern(), r.EnginePattern());
  EXPECT_TRUE(r.IsJit());
}

TEST(RegexDialect, CatastrophicPatternsTimeOut) {
  // On forty "a"s and a "!", "^(a+)+$" cannot succeed, but there are 2^39 ways to split the run
  // between the repeats, far more than can be tried within the limit.
  const std::string a40(40, 'a');
  std::string a_run(32, 'a');
  // Thirty-two "a?" before thirty-two "a" on a line of just 32: the match exists only when each
  // optional item takes nothing, and greedy matching tries that combination last.
  std::string optional_run;
  for (int i = 0; i < 32; ++i) optional_run += "a?";
  // Two thousand runs of 22 letters and a "!" make 46,000 bytes. The time adds up over many
  // starting points, so a limit that started afresh at each one would not stop it.
  std::string short_runs;
  for (int i = 0; i < 2000; ++i) short_runs += std::string(22, 'a') + "!";
  struct Case {
    std::string pattern, line;
  } cases[] = {
      // Nested repeats of a group.
      {"^(a+)+$", a40 + "!"},
      {"^(a|aa)+$", a40 + a40 + "!"},
      // Repeats of single characters, anchored and not, and optional ones.
      {"^a*a*a*a*a*a*a*a*$", std::string(3000, 'a') + "!"},
      {"a*a*a*a*a*a*a*a*a*a*a*a*$", a40 + "b"},
      {optional_run + a_run, a_run},
      {"x[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*$", "x" + a40 + a40 + "!"},
      // Moderate work at each of many start positions, none of which alone
      // would trip a per-position step count.
      {"a*a*a*a*a*a*a*a*$", short_runs},
      // The same inside look-aheads, which end in a match at the line's end
      // once every other position has been tried.
      {"(?=a*a*a*a*a*a*a*a*a*a*a*a*$)", a40 + "b"},
      {"(?!a*a*a*a*a*a*a*a*a*a*a*a*b)", a40 + "c"},
  };
  // Both engines need the check, because a deadline kept by one would not show that the other
  // keeps it.
  for (bool compiled : {true, false}) {
    RegexOptions options;
    options.Compiled = compiled;
    // These 100 milliseconds are what the expected message prints as "0.1 seconds".
    options.Timeout = std::chrono::milliseconds(100);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pattern + (compiled ? " (JIT)" : " (interpreter)"));
      Regex r(c.pattern, options);
      // Confirms that the row runs on the engine named in the trace; otherwise both rounds could
      // test the same one.
      EXPECT_EQ(r.IsJit(), compiled);
      try {
        // The result is ignored on purpose: some rows would match in the end, and what counts is
        // that the call is stopped by the exception.
        r.IsMatch(c.line);
        ADD_FAILURE() << "not stopped";
      } catch (const PatternTimeoutError& e) {
        // The message names the limit that stopped the match.
        EXPECT_EQ(std::string(e.what()),
                  "The regular expression took longer than 0.1 seconds on one line and was stopped: " + c.pattern);
      }
    }
    // Ordinary matches are unaffected.
    Regex fine("^(a+)+!$", options);
    // The same nested repeat succeeds on its first attempt once the "!" is part of the pattern, so
    // its shape alone must not trigger the limit.
    EXPECT_TRUE(fine.IsMatch(a40 + "!"));
    Regex flat("a*a*a*a*$", options);
    // The first a* takes all forty letters and the others stay empty, so no backtracking is
    // needed.
    EXPECT_TRUE(flat.IsMatch(a40));
  }
}

TEST(RegexSyntax, Scanners) {
  // The result is the index of the closing bracket. A "]" directly after the opening, or after
  // "[^", is a member and does not close the class.
  EXPECT_EQ(RegexSyntax::ClassEnd("[]a]", 0), 3);
  // The nested class closes at 11 and the outer one at 12; stopping at the first would cut the
  // subtraction in half.
  EXPECT_EQ(RegexSyntax::ClassEnd("[a-z-[aeiou]]", 0), 12);
  EXPECT_EQ(RegexSyntax::ClassEnd("[[:alpha:]x]", 0), 11);
  EXPECT_EQ(RegexSyntax::ClassEnd("[abc", 0), -1);
  EXPECT_EQ(RegexSyntax::ClassEnd("[^]]", 0), 3);
  EXPECT_EQ(RegexSyntax::ClassEnd("[\\]]", 0), 3);

  // An absent quantifier reports a minimum of 1 and leaves the position alone, so callers can
  // treat a bare item as required. A trailing "?" or "+" is consumed with the quantifier: "{+4,}+"
  // ends at 6. "{,5}" and "{2" are malformed to this scanner although the compiler takes such text
  // literally, and RegexClues then gives up on the pattern.
  struct Q {
    const char* text;
    bool present, malformed;
    int64_t min;
    int64_t end;
  } qs[] = {
      {"{3,5}", true, false, 3, 5}, {"{x}", true, true, 1, 0},   {"*?", true, false, 0, 2},
      {"+", true, false, 1, 1},     {"?", true, false, 0, 1},    {"{ 2 }", true, false, 2, 5},
      {"{,5}", true, true, 1, 0},   {"{-1}", true, true, 1, 0},  {"x", false, false, 1, 0},
      {"{2", true, true, 1, 0},     {"{+4,}+", true, false, 4, 6},
  };
  for (const auto& q : qs) {
    int64_t i = 0;
    QuantifierRead r = RegexSyntax::ReadQuantifier(q.text, i);
    EXPECT_EQ(r.Present, q.present) << q.text;
    EXPECT_EQ(r.Malformed, q.malformed) << q.text;
    // After malformed input neither the minimum nor the position is checked, so callers should not
    // rely on them.
    if (!q.malformed) {
      EXPECT_EQ(r.Minimum, q.min) << q.text;
      EXPECT_EQ(i, q.end) << q.text;
    }
  }

  // Ends are byte offsets: the backslash and "「" take 1 + 3 = 4, and "\'名前'" takes 2 + 6 + 1 = 9.
  // "\x41" is NonLiteral even though it names one character, so it gives no clue. An escaped
  // letter such as "\あ" or "\_" is NonLiteral as well, while escaped punctuation stands for
  // itself.
  struct E {
    const char* text;
    EscapeKind kind;
    const char* literal;
    int64_t end;
  } es[] = {
      {"\\.", EscapeKind::Literal, ".", 2},        {"\\t", EscapeKind::Literal, "\t", 2},
      {"\\d", EscapeKind::NonLiteral, "", 2},      {"\\p{L}x", EscapeKind::NonLiteral, "", 5},
      {"\\k'name'", EscapeKind::NonLiteral, "", 8}, {"\\k<n>", EscapeKind::NonLiteral, "", 5},
      {"\\p{L", EscapeKind::Malformed, "", 4},     {"\\x41", EscapeKind::NonLiteral, "", 4},
      {"\\x4", EscapeKind::Malformed, "", 3},      {"\\u00e9", EscapeKind::NonLiteral, "", 6},
      {"\\12x", EscapeKind::NonLiteral, "", 3},    {"\\", EscapeKind::Malformed, "", 1},
      {"\\「", EscapeKind::Literal, "「", 4},      {"\\あ", EscapeKind::NonLiteral, "", 4},
      {"\\_", EscapeKind::NonLiteral, "", 2},      {"\\cA", EscapeKind::NonLiteral, "", 3},
      // "\<" and "\'" open a back-reference only before a name or number
      // and its closer; otherwise they are the plain characters.
      {"\\<n>x", EscapeKind::NonLiteral, "", 4},   {"\\<12>", EscapeKind::NonLiteral, "", 5},
      {"\\'n'", EscapeKind::NonLiteral, "", 4},    {"\\'名前'x", EscapeKind::NonLiteral, "", 9},
      {"\\<=|y>", EscapeKind::Literal, "<", 2},    {"\\'t|can't", EscapeKind::Literal, "'", 2},
      {"\\<a b>", EscapeKind::Literal, "<", 2},    {"\\<12", EscapeKind::Literal, "<", 2},
      {"\\<", EscapeKind::Literal, "<", 2},        {"\\'n>", EscapeKind::Literal, "'", 2},
      {"\\<>", EscapeKind::Literal, "<", 2},
  };
  for (const auto& e : es) {
    int64_t i = 0;
    EscapeRead r = RegexSyntax::ReadEscape(e.text, i);
    EXPECT_EQ(r.Kind, e.kind) << e.text;
    // Literal carries meaning for this kind alone; the empty strings in the other rows are never
    // compared.
    if (e.kind == EscapeKind::Literal) {
      EXPECT_EQ(r.Literal, e.literal) << e.text;
    }
    if (e.kind != EscapeKind::Malformed) {
      EXPECT_EQ(i, e.end) << e.text;
    }
  }

  EXPECT_EQ(RegexSyntax::OpenGroup("(a)", 0).Kind, GroupKind::Capturing);
  // ContentStart is the index of the first character inside the group, after its whole prefix: 3
  // for "(?:", 4 for "(?<!", and 5 for "(?<n>".
  EXPECT_EQ(RegexSyntax::OpenGroup("(?:a)", 0).ContentStart, 3);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?<n>a)", 0).Kind, GroupKind::Named);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?<n>a)", 0).ContentStart, 5);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?'n'a)", 0).ContentStart, 5);
  // "(?<=" and "(?<!" share their first three characters with a named group, so the fourth has to
  // decide.
  EXPECT_EQ(RegexSyntax::OpenGroup("(?<=a)", 0).Kind, GroupKind::Lookaround);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?<!a)", 0).ContentStart, 4);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?>a)", 0).Kind, GroupKind::Atomic);
  // Inline options and comments count as unsupported here although the compiler accepts them.
  // RegexClues returns nothing for a pattern with one at the top level.
  EXPECT_EQ(RegexSyntax::OpenGroup("(?i)", 0).Kind, GroupKind::Unsupported);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?#c)", 0).Kind, GroupKind::Unsupported);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?<n", 0).Kind, GroupKind::Unsupported);
  EXPECT_EQ(RegexSyntax::OpenGroup("(?", 0).Kind, GroupKind::Unsupported);

  // The result is the index just past the closing parenthesis. The one inside "[)]" at 6 does not
  // count, so the group closes at 8 and 9 is returned.
  EXPECT_EQ(RegexSyntax::SkipGroup("(a(b)[)])c", 0), 9);
  EXPECT_EQ(RegexSyntax::SkipGroup("(a\\)b)", 0), 6);
  // An unsupported group nested inside makes the whole skip fail, just as a missing parenthesis
  // does in the next check.
  EXPECT_EQ(RegexSyntax::SkipGroup("(a(?i)b)", 0), -1);
  EXPECT_EQ(RegexSyntax::SkipGroup("(ab", 0), -1);

  int64_t i = 0;
  EXPECT_EQ(RegexSyntax::ReadLiteral("é", i), "é");
  EXPECT_EQ(i, 2);
  i = 0;
  EXPECT_EQ(RegexSyntax::ReadLiteral("😀x", i), "😀");
  i = 0;
  // A character outside the BMP followed by a quantifier gives no literal, yet the position still
  // moves past its four bytes. Without that the loop in RegexClues would not reach the quantifier.
  EXPECT_FALSE(RegexSyntax::ReadLiteral("😀+", i));
  EXPECT_EQ(i, 4);

  EXPECT_TRUE(RegexSyntax::IsByteSafe("abc日本"));
  // U+FFFD is refused even when it is correctly encoded, because it also matches ill-formed bytes
  // that do not contain EF BF BD.
  EXPECT_FALSE(RegexSyntax::IsByteSafe("a\xEF\xBF\xBD"));
  EXPECT_FALSE(RegexSyntax::IsByteSafe("a\xFF"));
  // The emoji needs a surrogate pair, so the sum is 1 + 1 + 2.
  EXPECT_EQ(RegexSyntax::Utf16Length("a日😀"), 4);
}

}  // namespace
}  // namespace tarnik::core
