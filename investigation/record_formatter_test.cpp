/*
 * Checks how -format templates are parsed and rendered, and how masks rewrite text. The two number
 * groups differently, and the fixtures are built to show it: RecordFormatter counts opening
 * parentheses from the left, while OutputMasker follows the pattern's own backreferences, unnamed
 * groups first. They also treat a missing group differently, the formatter refusing the template
 * and the masker leaving the reference as text. The last test runs both together from many
 * threads.
 */
#include "investigation/record_formatter.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "investigation/output_masker.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {
namespace {

std::string RenderFirst(const std::string& tmpl, const std::string& pattern, const std::string& text,
                        bool csv = false, const OutputMasker* masker = nullptr) {
  RecordFormatter f(tmpl, pattern, false, csv, false);
  auto records = f.Extract(4, text);
  EXPECT_EQ(records.size(), 1u) << text;
  return records.empty() ? "" : f.Render(records[0], std::string("app.log"), 5, masker);
}

// The regex itself numbers (\d+) before the named group, so $1 giving bob shows that the template
// order was mapped.
TEST(RecordFormatter, ReferencesCountOpeningParenthesesFromTheLeft) {
  const std::string pattern = "(?<user>\\w+)=(\\d+)";
  EXPECT_EQ(RenderFirst("$1|$2|${user}|$0", pattern, "x bob=42 y"), "bob|42|bob|bob=42");
  auto error = RecordFormatter::Check("$3", pattern);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->en, "-format: there is no group for $3 (the pattern has 2)");
  EXPECT_EQ(error->ja, "-format の $3 に当たる ( ) がありません（式の ( ) は 2 個）");
  // The constructor refuses the same template by throwing, with the Japanese text only.
  try {
    RecordFormatter("$3", pattern, false, false, false);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), error->ja);
  }
}

// Each group captures one letter, a for the first to l for the twelfth, so the letter in the
// output tells which group was used.
TEST(RecordFormatter, TwoDigitReferences) {
  std::string ten, twelve, text;
  for (int i = 1; i <= 12; ++i) {
    twelve += "(" + std::string(1, static_cast<char>('a' + i - 1)) + ")";
    text += static_cast<char>('a' + i - 1);
    if (i <= 10) ten += "(" + std::string(1, static_cast<char>('a' + i - 1)) + ")";
  }
  EXPECT_EQ(RenderFirst("$10", ten, text), "j");
  // Only two digits are read: $12 gives l and the 3 stays as text.
  EXPECT_EQ(RenderFirst("$123", twelve, text), "l3");
  EXPECT_EQ(RenderFirst("${12}", twelve, text), "l");
  EXPECT_EQ(RenderFirst("$01", twelve, text), "a");
}

TEST(RecordFormatter, TemplateGrammar) {
  struct Case {
    std::string tmpl, pattern, text, expected;
  } cases[] = {
      {"[$1]", "[(](\\d+)", "x(12", "[12]"},     // a parenthesis in a class is no group
      {"cost $", "(\\d+)", "7", "cost $"},      // $ at the end
      {"$a$", "(\\d+)", "7", "$a$"},            // $ before a letter
      {"$$1", "(\\d+)", "7", "$1"},
      {"a\\tb\\nc\\\\d\\e\\", "(x)", "x", "a\tb\nc\\d\\e\\"},
      {"${line}:${file}:$1", "(x)", "x", "5:app.log:x"},
      {"a,b", "(x)", "x", "a,b"},               // a comma is literal in text mode
      {"<$2>", "(a)|(b)", "a", "<>"},           // a group that took no part
  };
  for (const auto& c : cases) EXPECT_EQ(RenderFirst(c.tmpl, c.pattern, c.text), c.expected) << c.tmpl;
  // The named group opens first, so it is $1 (and took no part here), while
  // the expression numbers the unnamed (y) first.
  EXPECT_EQ(RenderFirst("<$1><$2>", "(?:(?<n>\\d)|x)(y)", "xy"), "<><y>");
}

// With two groups, ${9} is out of range as a number and is then looked up as a name, so its error
// speaks of a named group, unlike the one for $3 above.
TEST(RecordFormatter, TemplateErrors) {
  struct Case {
    std::string tmpl, en, ja;
  } cases[] = {
      {"${1", "-format: ${ is not closed", "-format の ${ が閉じていません"},
      {"${nope}", "-format: there is no named group for ${nope}", "-format の ${nope} に当たる名前付きの ( ) がありません"},
      {"${9}", "-format: there is no named group for ${9}", "-format の ${9} に当たる名前付きの ( ) がありません"},
  };
  for (const auto& c : cases) {
    auto error = RecordFormatter::Check(c.tmpl, "(?<a>x)(y)");
    ASSERT_TRUE(error) << c.tmpl;
    EXPECT_EQ(error->en, c.en);
    EXPECT_EQ(error->ja, c.ja);
  }
  EXPECT_FALSE(RecordFormatter::Check("$1 ${a} ${2}", "(?<a>x)(y)"));
  EXPECT_FALSE(RecordFormatter::Check("$5", "(unclosed"));  // the pattern reports itself
  EXPECT_EQ(RecordFormatter::GroupCount("(unclosed"), 0);
  // (?P<a>x) and (y) capture and (?:z) does not, which makes two.
  EXPECT_EQ(RecordFormatter::GroupCount("(?P<a>x)(y)(?:z)"), 2);
}

// The template's comma makes two columns, while a comma inside a captured value only causes
// quoting.
TEST(RecordFormatter, CsvColumnsAndQuoting) {
  RecordFormatter f("$1,$2", "(\\w+) (.*)", false, true, false);
  EXPECT_EQ(f.Columns().size(), 2u);
  EXPECT_EQ(f.Render(f.Extract(0, "a b,c")[0], std::nullopt, 1, nullptr), "a,\"b,c\"");
  EXPECT_EQ(f.Render(f.Extract(0, "a say \"hi\"")[0], std::nullopt, 1, nullptr), "a,\"say \"\"hi\"\"\"");
  // The pattern takes one blank as the separator, so the second value keeps the other; a leading
  // blank alone brings no quotes.
  EXPECT_EQ(f.Render(f.Extract(0, "a  lead")[0], std::nullopt, 1, nullptr), "a, lead");
  EXPECT_EQ(RecordFormatter::Header("user,say \"x\",n"), "user,\"say \"\"x\"\"\",n");
}

TEST(RecordFormatter, JsonMembersFollowTheTemplateOnce) {
  RecordFormatter f("$1 ${line} $1 ${file}", "user=(\\w+)", false, false, false);
  auto pairs = f.JsonPairs(f.Extract(11, "user=ann")[0], std::nullopt, 12, nullptr);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs, (Pairs{{"1", "ann"}, {"line", "12"}, {"file", ""}}));
  // A formatter made for CSV gives JSON pairs as well, keyed by the name inside the braces.
  RecordFormatter named("${u}", "user=(?<u>\\w+)", false, true, false);
  EXPECT_EQ(named.JsonPairs(named.Extract(0, "user=bo")[0], std::string("f"), 1, nullptr), (Pairs{{"u", "bo"}}));
}

TEST(RecordFormatter, FirstMatchOrAllMatches) {
  const std::string text = "id=1 id=22 id=333";
  RecordFormatter first("$1", "id=(\\d+)", false, false, false);
  RecordFormatter all("$1", "id=(\\d+)", false, false, true);
  auto one = first.Extract(3, text);
  ASSERT_EQ(one.size(), 1u);
  // Groups holds the whole match at index 0, before the captures.
  EXPECT_EQ(one[0], (FormatRecord{3, {"id=1", "1"}}));
  auto three = all.Extract(3, text);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].Groups[1], "333");
  EXPECT_TRUE(first.Extract(3, "none").empty());
  // Empty matches move on instead of looping.
  RecordFormatter empty("<$0>", "x*", false, false, true);
  // Four matches in axxb: empty before a, xx, empty before b and empty at the end.
  EXPECT_EQ(empty.Extract(0, "axxb").size(), 4u);
  RecordFormatter caseless("$1", "ID=(\\d)", true, false, false);
  EXPECT_EQ(caseless.Extract(0, "id=5").size(), 1u);
}

// Covers the three outcomes of For: a formatter when a regex search feeds the stage, null when
// there is no -format stage, and an error when the search before it has no group to offer.
TEST(RecordFormatter, ForTheFirstFormatStageOfAPipeline) {
  auto grep = MakeStage<GrepStage>("(\\w+)@", GrepStage::Options{.Regex = true});
  PipelineSpec with({grep, MakeStage<FormatStage>("$1", true)});
  auto f = RecordFormatter::For(with, true);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->AllMatches());
  EXPECT_TRUE(f->IsCsv());
  EXPECT_EQ(RecordFormatter::For(PipelineSpec({grep}), false), nullptr);
  PipelineSpec without({MakeStage<GrepStage>("plain"), MakeStage<FormatStage>("$1", false)});
  try {
    RecordFormatter::For(without, false);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), "-format の前に、( ) のある正規表現の検索を書いてください");
  }
}

// Each mask works on the output of the one before: abc becomes bbc, then ccc.
TEST(OutputMasker, MasksApplyInOrder) {
  OutputMasker chain({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(chain.Apply("abc"), "ccc");
  PipelineSpec spec({MakeStage<GrepStage>("x"), MakeStage<MaskStage>("a", "b"),
                     MakeStage<MaskStage>("b", "c")});
  EXPECT_EQ(OutputMasker::For(spec)->Apply("a"), "c");
  // Without a mask stage there is no masker at all; Render accepts a null one and leaves the
  // values as they are.
  EXPECT_EQ(OutputMasker::For(PipelineSpec({MakeStage<GrepStage>("x")})), nullptr);
}

// A mask's expression gives up after the deadline its caller sets (the
// agent server's), else after the expression's own.
TEST(OutputMasker, MatchesGiveUpAfterTheGivenDeadline) {
  EXPECT_EQ(OutputMasker::Compile("a+", std::chrono::milliseconds(50)).Options().Timeout,
            std::chrono::milliseconds(50));
  EXPECT_EQ(OutputMasker::Compile("a+").Options().Timeout, std::chrono::milliseconds(0));
  // A run of 40 a's splits into a and aa in over 165 million ways, and the final ! makes each of
  // them fail, so a backtracking search cannot end within 50 ms. Four a's match at once, which
  // shows that the masker still works after a timeout.
  PipelineSpec spec({MakeStage<GrepStage>("x"), MakeStage<MaskStage>("^(a|aa)+$", "-")});
  const auto masker = OutputMasker::For(spec, std::chrono::milliseconds(50));
  EXPECT_THROW(masker->Apply(std::string(40, 'a') + "!"), PatternTimeoutError);
  EXPECT_EQ(masker->Apply("aaaa"), "-");
}

// Each row replaces all matches. For b in abc, $` is the text before the match and $' the text
// after it, giving a[a|c]c; $_ is the entire input, giving a, abc, c. The empty pattern on 日本
// matches at three places, between characters and not between their bytes. References to groups
// that do not exist stay as written.
TEST(OutputMasker, Substitutions) {
  struct Case {
    std::string pattern, replacement, text, expected;
  } cases[] = {
      {"(\\d+)-(\\d+)", "$2-$1", "10-20", "20-10"},
      {"(?<y>\\d{4})", "[${y}]", "in 2024", "in [2024]"},
      {"\\d", "<$0>", "a1", "a<1>"},
      {"\\d", "$$", "a1", "a$"},
      {"\\d", "$&$&", "7", "77"},
      {"(\\d)", "$9", "7", "$9"},          // no such group: literal
      {"(\\d)", "${x}", "7", "${x}"},
      {"(\\d)", "$", "7", "$"},
      {"b", "[$`|$']", "abc", "a[a|c]c"},
      {"b", "$_", "abc", "aabcc"},
      {"(a)|(b)", "<$2>", "ab", "<><b>"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"", "|", "日本", "|日|本|"},
      {"secret=\\S+", "secret=***", "u secret=abc x", "u secret=*** x"},
      {"nomatch", "z", "text", "text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutputMasker({{c.pattern, c.replacement}}).Apply(c.text), c.expected) << c.pattern << " " << c.replacement;
}

std::string Substituted(const std::string& pattern, const std::string& replacement, const std::string& text) {
  return OutputMasker({{pattern, replacement}}).Apply(text);
}

// Whether the pattern followed by a backreference matches the subject
// followed by `repeated`: what that backreference stands for.
bool BackreferenceRepeats(const std::string& pattern, const std::string& reference, const std::string& subject,
                          const std::string& repeated) {
  // The anchors force the pattern and the reference to use up the whole text, so a match means
  // that the reference stands for exactly repeated. For (?<z>x)(b) with \1, xbb matches because \1
  // is b. The (?: ) keeps alternatives together without adding a group that would shift the
  // numbers.
  return OutputMasker::Compile("^(?:" + pattern + ")" + reference + "$").IsMatch(subject + repeated);
}

// "$N" and "${N}" number the groups as the pattern's own backreferences do:
// unnamed groups first, left to right, then the named ones (not by opening
// parenthesis, as -format counts). Every fixture's groups capture different
// texts, so a group taken for another shows.
TEST(OutputMasker, SubstitutionsNumberGroupsAsBackreferencesDo) {
  // Groups named by a number take that number and the others fill the free ones: in
  // (?<3>a)(b)(?<n>c), (b) is 1 and n is 2. Groups that share a number or a name are one group
  // whose last capture counts, so (?<1>a)(b) gives b. Under (?n) unnamed parentheses capture
  // nothing, and those inside a class or a (?# comment are no groups.
  struct Case {
    std::string pattern, subject;
    std::vector<std::string> groups;  // what $1, $2, ... stand for
  } cases[] = {
      {"(?<z>x)?b", "xb", {"x"}},
      {"(?<z>x)(b)", "xb", {"b", "x"}},
      {"(a)(?<n>b)(c)", "abc", {"a", "c", "b"}},
      {"(?<p>p)(?<q>q)(r)", "pqr", {"r", "p", "q"}},
      {"(?P<p>p)(r)", "pr", {"r", "p"}},
      {"((?<a>x)(y))(?<b>z)", "xyz", {"xy", "y", "x", "z"}},
      {"(?<n>(m)(?<o>o))", "mo", {"m", "mo", "o"}},
      {"(?<2>a)(b)(?<n>c)", "abc", {"b", "a", "c"}},
      {"(?<3>a)(b)(?<n>c)", "abc", {"b", "c", "a"}},
      {"(?<1>a)(b)", "ab", {"b"}},
      {"(?<d>a)-(?<d>b)", "a-b", {"b"}},
      {"(?<n>N)(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "Nabcdefghij", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "N"}},
      {"(?n)(a)(?<k>b)(c)", "abc", {"b"}},
      {"(?<w>w)(?#(u)[(](v)", "w(v", {"v", "w"}},
      {"(?'q'q)(r)", "qr", {"r", "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const core::Regex regex = OutputMasker::Compile(c.pattern);
    // Ends the test on a mismatch, because the values below are indexed by group number and would
    // run past the list.
    ASSERT_EQ(regex.GroupCount(), static_cast<int32_t>(c.groups.size()));
    for (size_t n = 1; n <= c.groups.size(); ++n) {
      const std::string number = std::to_string(n);
      const std::string& value = c.groups[n - 1];
      EXPECT_EQ(Substituted(c.pattern, "[$" + number + "]", c.subject), "[" + value + "]") << "$" << number;
      EXPECT_EQ(Substituted(c.pattern, "[${" + number + "}]", c.subject), "[" + value + "]") << "${" << number << "}";
      EXPECT_TRUE(BackreferenceRepeats(c.pattern, "\\" + number, c.subject, value)) << "\\" << number;
      EXPECT_TRUE(BackreferenceRepeats(c.pattern, "\\k<" + number + ">", c.subject, value)) << "\\k<" << number << ">";
    }
    // A name reaches the same group in the replacement and in the pattern.
    for (const core::DialectGroup& group : regex.Groups()) {
      // An unnamed group carries its number as its name, and the numbers were tried above.
      if (group.Name == std::to_string(group.Number)) continue;
      const std::string& value = c.groups[static_cast<size_t>(group.Number - 1)];
      EXPECT_EQ(Substituted(c.pattern, "[${" + group.Name + "}]", c.subject), "[" + value + "]") << group.Name;
      EXPECT_TRUE(BackreferenceRepeats(c.pattern, "\\k<" + group.Name + ">", c.subject, value)) << group.Name;
    }
    // One past the last group is no group: the text stays as written.
    const std::string past = std::to_string(c.groups.size() + 1);
    EXPECT_EQ(Substituted(c.pattern, "[$" + past + "]", c.subject), "[$" + past + "]");
    EXPECT_EQ(Substituted(c.pattern, "[${" + past + "}]", c.subject), "[${" + past + "}]");
  }
}

// The other forms of a replacement around named groups.
TEST(OutputMasker, SubstitutionFormsWithNamedGroups) {
  // In $$$1 the first two signs make one $ and the rest is group 1, giving $b. A masker reads all
  // digits that follow, so $10 with two groups stays text, where -format takes at most two digits
  // and refuses the template. In the row with eleven groups the named N comes last, so $11 is N
  // and $1 is a. A blank inside the braces belongs to the name, so ${ z} finds no group.
  struct Case {
    std::string pattern, replacement, text, expected;
  } cases[] = {
      {"(?<z>x)?b", "[$1]", "ab xb", "a[] [x]"},  // a group that took no part is empty
      {"(?<z>x)(b)", "$0|$&", "xb", "xb|xb"},
      {"(?<z>x)(b)", "${0}", "xb", "xb"},
      {"(?<z>x)(b)", "$$1|$$$1", "xb", "$1|$b"},
      {"(?<z>x)(b)", "$01|${02}", "xb", "b|x"},     // leading zeros name the same number
      {"(?<z>x)(b)", "$3|${3}|$-1", "xb", "$3|${3}|$-1"},
      {"(?<z>x)(b)", "$+", "xb", "x"},              // the last group by number: the named one
      {"(?<z>x)(b)", "$10|$20", "xb", "$10|$20"},   // all digits count: no group 10 or 20
      {"(?<z>x)(b)", "${1}0|$1{0}", "xb", "b0|b{0}"},
      {"(?<z>x)(b)", "$99999999999|${99999999999}", "xb", "$99999999999|${99999999999}"},
      {"(?<n>N)(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "$10|$11|${11}|$12|$1", "Nabcdefghij", "j|N|N|$12|a"},
      {"(a)(b)", "$10|${10}", "ab", "$10|${10}"},
      {"(?<z>x)(b)", "${z}${ z}", "xb", "x${ z}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Substituted(c.pattern, c.replacement, c.text), c.expected) << c.pattern << " " << c.replacement;
}

// Only the start and the end of each message are compared, since the reason between them comes
// from the regex library. rfind with position 0 tests for a prefix.
TEST(OutputMasker, CheckWordsTheRefusal) {
  EXPECT_FALSE(OutputMasker::Check("\\d+"));
  auto error = OutputMasker::Check("(a");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->en.rfind("The -mask pattern is not a valid regex: (a (", 0), 0u) << error->en;
  EXPECT_EQ(error->ja.rfind("-mask の式が正規表現として正しくありません: (a（", 0), 0u) << error->ja;
  // The full-width closing parenthesis takes three bytes in UTF-8.
  EXPECT_EQ(error->ja.substr(error->ja.size() - 3), "）");
}

// One masker and one formatter are shared by all tasks. The sequential run supplies the expected
// lines, and each task writes only its own element, so the vector needs no lock.
TEST(OutputMasker, SafeFromManyThreads) {
  OutputMasker masker({{"(\\w)(\\d)", "$2$1"}, {"z", "Z"}});
  RecordFormatter f("$1:$2", "(\\w+)=(\\w+)", false, false, false);
  std::vector<std::string> texts(20000);
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = "k" + std::to_string(i) + "=z" + std::to_string(i % 10);
  std::vector<std::string> parallel(texts.size()), sequential(texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    sequential[i] = f.Render(f.Extract(0, texts[i])[0], std::nullopt, 1, &masker);
  tbb::parallel_for(size_t{0}, texts.size(),
                    [&](size_t i) { parallel[i] = f.Render(f.Extract(0, texts[i])[0], std::nullopt, 1, &masker); });
  EXPECT_EQ(parallel, sequential);
  // Text 12 is k12=z2. The first mask swaps k1 to 1k and finds no digit after the 2, giving 1k2;
  // z2 becomes 2z and the second mask makes it 2Z. The colon comes from the template and is not
  // masked.
  EXPECT_EQ(sequential[12], "1k2:2Z");
}

}  // namespace
}  // namespace tarnik::qor::investigation
