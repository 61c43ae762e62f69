/*
 * Checks that a prepared search caches and pools as it should, and that the shortcuts chosen by
 * its plans do not change any result. Fixed tables pin the mode, label and literal expected for a
 * pattern in a given encoding. The agreement tests then run lines from seeded generators through
 * two paths: the planned one, which uses a literal or a clue before the scan expression, and a
 * plain expression from BuildRegex that serves as the reference. A difference on a single line
 * stops the test and prints that line with the plan's mode.
 */
#include "core/search/prepared_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "core/search/search_service.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {
namespace {

// Leaving out max gives an empty MaxHits, which HitLimit reads as no limit.
SearchOptions Opts(std::string pattern, bool regex, bool icase, std::optional<int32_t> max = std::nullopt) {
  SearchOptions o;
  o.Pattern = std::move(pattern);
  o.UseRegex = regex;
  o.IgnoreCase = icase;
  o.MaxHits = max;
  return o;
}

// Only a view: the characters must outlive the span, so callers pass literals or strings that live
// through the call.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(SearchOptions, LimitEqualityAndText) {
  // An absent, zero or negative maximum means no limit and reads as INT64_MAX; from 1 upwards the
  // number itself is the limit.
  EXPECT_EQ(Opts("a", false, false).HitLimit(), INT64_MAX);
  EXPECT_EQ(Opts("a", false, false, 0).HitLimit(), INT64_MAX);
  EXPECT_EQ(Opts("a", false, false, -5).HitLimit(), INT64_MAX);
  EXPECT_EQ(Opts("a", false, false, 1).HitLimit(), 1);
  SearchOptions a = Opts("x", true, false, 3), b = Opts("x", true, false, 3);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<SearchOptions>()(a), std::hash<SearchOptions>()(b));
  EXPECT_NE(a, Opts("x", true, false, std::nullopt));
  EXPECT_NE(a, Opts("x", true, true, 3));
  EXPECT_EQ(a.ToString(), "SearchOptions { Pattern = x, UseRegex = True, IgnoreCase = False, MaxHits = 3, HitLimit = 3 }");
  // An absent MaxHits prints as nothing after its equals sign, while HitLimit still prints the
  // INT64_MAX it stands for.
  EXPECT_EQ(Opts("y", false, true).ToString(),
            "SearchOptions { Pattern = y, UseRegex = False, IgnoreCase = True, MaxHits = , HitLimit = "
            "9223372036854775807 }");
  EXPECT_EQ((SearchOutcome{5, true, false}).ToString(),
            "SearchOutcome { TotalHits = 5, Truncated = True, Completed = False }");
}

TEST(PreparedSearch, OfCachesPerOptionsObject) {
  auto a = std::make_shared<const SearchOptions>(Opts("x", false, false));
  auto b = std::make_shared<const SearchOptions>(Opts("x", false, false));
  auto pa = PreparedSearch::Of(a);
  EXPECT_EQ(PreparedSearch::Of(a), pa);
  // Both options hold the same values, yet they are two objects and so get two prepared searches.
  EXPECT_NE(PreparedSearch::Of(b), pa);
  std::weak_ptr<PreparedSearch> weak = pa;
  // After the two resets the table entry holds the last strong reference to the search. Its key
  // has expired, but the entry stays until another call to Of sweeps the table.
  pa.reset();
  a.reset();
  PreparedSearch::Of(b);  // any later call drops entries of dead options
  EXPECT_TRUE(weak.expired());
}

TEST(SearchPlan, ModesFollowTheRules) {
  const auto& utf8 = TextEncoding::Utf8();
  const auto& utf16 = TextEncoding::ForCodePage(CodePage::Utf16Le);
  const auto& latin1 = TextEncoding::ForCodePage(CodePage::Latin1);
  const auto& ascii = TextEncoding::ForCodePage(CodePage::UsAscii);
  const auto& sjis = TextEncoding::ForCodePage(CodePage::ShiftJis);
  // Modes 0 and 1 are answered by the literal alone, exact or case-folded. Mode 2 looks for a clue
  // and lets the expression confirm, and mode 3 asks the expression about the line directly.
  // Ignoring case, "Kelvin" loses its K because the Kelvin sign U+212A folds to k without being an
  // ASCII byte, which leaves the clue "elvin"; "ERROR" has no such letter and stays whole. In the
  // last row é is not ASCII, so the longer run " au lait" is taken rather than "caf".
  struct Case {
    SearchOptions options;
    const TextEncoding* encoding;
    int mode;
    const char* label;
    const char* literal;
  } cases[] = {
      {Opts("", false, false), &utf8, 3, "none", ""},
      {Opts("Kelvin", false, true), &utf8, 2, "icase-clue", "elvin"},
      {Opts("ERROR", false, true), &utf8, 1, "literal", "error"},
      {Opts("error", false, false), &utf16, 3, "none", ""},
      {Opts("日本", false, false), &utf8, 0, "literal", "日本"},
      {Opts("caf\xC3\xA9", false, false), &latin1, 0, "literal", "caf\xE9"},
      // US-ASCII has no "é": searching for "caf?" would find other lines.
      {Opts("caf\xC3\xA9", false, false), &ascii, 3, "none", ""},
      {Opts("\xE6\x97\xA5", false, false), &latin1, 3, "none", ""},
      // Ill-formed bytes and U+FFFD stand for any ill-formed sequence in the text.
      {Opts("a\xFF", false, false), &utf8, 3, "none", ""},
      {Opts("a\xEF\xBF\xBD", false, false), &latin1, 3, "none", ""},
      {Opts("ERROR", false, false), &sjis, 3, "none", ""},
      {Opts("[ab]x?", true, false), &utf8, 2, "short-clue", ""},
      {Opts("ttl=9[0-9]{5}", true, false), &utf8, 2, "prefilter", ""},
      {Opts("ttl=9[0-9]{5}", true, false), &latin1, 3, "none", ""},
      {Opts("ttl=9[0-9]{5}", true, true), &latin1, 2, "icase-clue", "ttl=9"},
      {Opts("ttl=9[0-9]{5}", true, true), &utf16, 3, "none", ""},
      {Opts("(?i)error", true, false), &utf8, 3, "none", ""},
      {Opts("foo|bar", true, true), &utf8, 3, "none", ""},  // two literals: no folded clue
      {Opts("\\d{3}-\\d{4}", true, false), &utf8, 2, "short-clue", ""},
      {Opts("\\d+x?", true, false), &utf8, 3, "none", ""},
      {Opts("caf\xC3\xA9 au lait", false, true), &utf8, 2, "icase-clue", " au lait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.ToString() + " in " + c.encoding->Name());
    PreparedSearch ps(c.options);
    auto plan = ps.For(*c.encoding);
    EXPECT_EQ(plan->Mode(), c.mode);
    EXPECT_EQ(plan->Label(), c.label);
    // A row with an empty literal column leaves Literal() unchecked.
    if (*c.literal) {
      EXPECT_EQ(plan->Literal(), c.literal);
    }
    EXPECT_EQ(plan->IsLiteral(), c.mode <= 1);
    EXPECT_EQ(plan->UsesShortClue(), std::string(c.label) == "short-clue");
    // Only the clue mode has a finder. Callers rely on the null pointer to tell that no prefilter
    // applies.
    EXPECT_EQ(plan->NewClueFinder() != nullptr, c.mode == 2);
  }
  PreparedSearch clue(Opts("[ab]x?", true, false));
  // The x is optional, so a matching line is sure to hold only a letter of the class. Both letters
  // become needles, and the first one is the clue that is shown.
  EXPECT_EQ(clue.For(utf8)->Needles(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clue.For(utf8)->ShownClue(), "a");
}

TEST(SearchPlan, ShortClueOffInTheSettingsLeavesTheExpressionAlone) {
  SearchOptions options = Opts("[ab]x?", true, false);
  // The temporary search lives until the end of the full expression, so the plan is read while its
  // owner still exists.
  EXPECT_EQ(PreparedSearch(options).For(TextEncoding::Utf8())->Mode(), 2);
  // Has to be set before ps is built: the constructor copies the options and reads ShortClue once.
  options.Settings.ShortClue = false;
  PreparedSearch ps(options);
  EXPECT_FALSE(ps.ShortClueOn());
  EXPECT_EQ(ps.For(TextEncoding::Utf8())->Mode(), 3);
}

TEST(SearchPlan, CacheFollowsTheLastCodePage) {
  PreparedSearch ps(Opts("abc", false, false));
  auto u1 = ps.For(TextEncoding::Utf8());
  EXPECT_EQ(ps.For(TextEncoding::Utf8()), u1);
  auto s1 = ps.For(TextEncoding::ForCodePage(CodePage::ShiftJis));
  EXPECT_NE(s1, u1);
  // The cache holds one plan, so UTF-8, Shift_JIS and UTF-8 again build three. Comparing addresses
  // is sound because u1 is still held here, and its memory cannot have been reused for u2.
  auto u2 = ps.For(TextEncoding::Utf8());
  EXPECT_NE(u2, u1);
  EXPECT_EQ(u2->CodePage(), CodePage::Utf8);
  EXPECT_EQ(&u2->Owner(), &ps);
}

TEST(SearchPlan, MayMatchAndFindLiteral) {
  PreparedSearch exact(Opts("needle", false, false));
  auto p0 = exact.For(TextEncoding::Utf8());
  EXPECT_EQ(p0->FindLiteral("a needle"), 2);
  EXPECT_FALSE(p0->MayMatch(Bytes("a NEEDLE")));
  PreparedSearch folded(Opts("needle", false, true));
  auto p1 = folded.For(TextEncoding::Utf8());
  EXPECT_EQ(p1->FindLiteral("a NeEdLe"), 2);
  PreparedSearch clue(Opts("ab+c|xyz", true, false));
  auto p2 = clue.For(TextEncoding::Utf8());
  ASSERT_EQ(p2->Mode(), 2);
  EXPECT_TRUE(p2->MayMatch(Bytes("...xyz")));
  // The prefilter may pass a line that the expression rejects: "ab" holds the start of ab+c but
  // has no c. It must only refuse lines that cannot match, such as "a b xy", which has neither
  // "ab" nor "xyz".
  EXPECT_TRUE(p2->MayMatch(Bytes("ab")));
  EXPECT_FALSE(p2->MayMatch(Bytes("a b xy")));
  PreparedSearch none(Opts("\\d", true, false));
  // A lone \d gives no clue, so there is nothing to refuse a line by and even an empty one passes.
  EXPECT_TRUE(none.For(TextEncoding::Utf8())->MayMatch(Bytes("")));
}

TEST(PreparedSearch, RentedCopiesComeBackToTheirThread) {
  PreparedSearch ps(Opts("a+b", true, false));
  std::unique_ptr<Regex> r[3];
  const Regex* address[3];
  std::thread t[3];
  // No copy is returned before all three threads have rented, so the pool stays empty and each
  // rent has to make a clone of its own.
  for (int k = 0; k < 3; ++k) t[k] = std::thread([&, k] { r[k] = ps.RentRegex(); });
  for (auto& th : t) th.join();
  std::set<const Regex*> distinct{r[0].get(), r[1].get(), r[2].get()};
  EXPECT_EQ(distinct.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    address[k] = r[k].get();
    EXPECT_TRUE(r[k]->IsMatch("xaab"));
  }
  // Each thread returns and rents again on the same thread.
  const Regex* again[3];
  for (int k = 0; k < 3; ++k) {
    // The copy just returned goes to the back of this thread's queue and the rent takes from the
    // back, so the same address comes out. That holds even if the system gives a new thread the id
    // of a finished one.
    std::thread th([&, k] {
      ps.ReturnRegex(std::move(r[k]));
      auto back = ps.RentRegex();
      again[k] = back.get();
      ps.ReturnRegex(std::move(back));
    });
    th.join();
    EXPECT_EQ(again[k], address[k]);
  }
  ps.ReturnRegex(nullptr);
  // A thread with nothing of its own steals a returned copy.
  auto stolen = ps.RentRegex();
  // The main thread has returned only null so far, which adds nothing to the pool. The three
  // copies lie under the ids of finished threads, so the rent finds its own queue empty and takes
  // one of those.
  EXPECT_TRUE(stolen.get() == address[0] || stolen.get() == address[1] || stolen.get() == address[2]);
  ps.ReturnRegex(std::move(stolen));
  {
    PreparedSearch::Lease lease(ps);
    EXPECT_TRUE(lease->IsMatch("ab"));
  }
  // Constructing the search does not build the scan expression, so the parse error shows at the
  // first rent. The second call must raise it again, which needs the once-flag to stay unset after
  // a failure.
  PreparedSearch bad(Opts("(", true, false));
  EXPECT_THROW(bad.RentRegex(), RegexParseError);
  EXPECT_THROW(bad.EnsureCompiled(), RegexParseError);
}

// The planned search (literal, folded literal, clue prefilter) finds exactly
// the lines that the plain expression finds.
TEST(SearchPlan, PlannedSearchAgreesWithThePlainExpression) {
  // The fixed seed gives the same lines in every run, so a failure can be repeated.
  std::mt19937 rng(4242);
  // Near misses matter more here than hits. The Kelvin sign and the long s are multi-byte letters
  // that match k and s when case is ignored, and \xFF and the cut-off \xE3\x81 are ill-formed
  // UTF-8.
  const char* words[] = {"ERROR", "error", "Error", "warn", "ttl=9", "ttl=91", "12345", "555-1234", "KELVIN",
                         "\xE2\x84\xAA" "elvin", "kelvin", "\xC5\xBF" "sh", "ssh", "SSH", "日本語", "東京",
                         "ab", "abc", "a", "b", "x", "foo", "bar", "baz", "\r", "\xFF", "\xE3\x81", " ", "=", "-",
                         "user=alice", "colour", "color", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "é", "É"};
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    // Between 0 and 7 words, so empty lines are among those compared.
    int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      line += words[rng() % (sizeof words / sizeof *words)];
      if (rng() % 2) line += ' ';
    }
    lines.push_back(line);
  }
  struct P {
    const char* pattern;
    bool regex;
  } patterns[] = {
      {"ERROR", false},        {"error", false},       {"ssh", false},          {"Kelvin", false},
      {"日本語", false},       {"a b", false},         {"ttl=9[0-9]{5}", true}, {"ttl=9\\d", true},
      {"\\d{3}-\\d{4}", true}, {"colou?r", true},      {"[ab]x?", true},        {"a.b", true},
      {"(foo|bar)baz", true},  {"foo|bar", true},      {"[ぁ-ん]", true},       {"e\\b", true},
      {"^ab", true},           {"c$", true},           {"(?=abc)ab", true},     {"user=(alice|bob)", true},
      {"\\d+", true},          {"\\uFFFD", true},      {"s{2}h", true},         {"東京|日本", true},
      {"x(?i)ab", true},       {"É", true},
      // Terms that are not well-formed UTF-8, or hold U+FFFD: an ill-formed
      // sequence in the text reads as U+FFFD, so the bytes of such a term do
      // not stand for it.
      {"\xFF", false},        {"\xEF\xBF\xBD", false}, {"a\xE3\x81", false}, {"\xFF", true},
  };
  for (const auto& p : patterns) {
    for (bool icase : {false, true}) {
      SearchOptions o = Opts(p.pattern, p.regex, icase);
      SCOPED_TRACE(o.ToString());
      PreparedSearch ps(o);
      auto plan = ps.For(TextEncoding::Utf8());
      // The reference is built from the same options but without the compiled option, and it sees
      // every line with no prefilter in front.
      Regex plain = SearchService::BuildRegex(o);
      PreparedSearch::Lease scan(ps);
      auto finder = plan->NewClueFinder();
      for (const auto& line : lines) {
        bool want = plain.IsMatch(line);
        bool got;
        if (plan->IsLiteral()) {
          got = plan->FindLiteral(line) >= 0;
        } else if (finder) {
          // The finder serves all lines, and each line is a buffer of its own; without the reset
          // it could answer from what it kept about the previous one.
          finder->ResetCache();
          // A clue hit is only a hint, so the expression still has to confirm the line.
          got = finder->IndexOf(Bytes(line), 0) >= 0 && scan->IsMatch(line);
        } else {
          got = scan->IsMatch(line);
        }
        ASSERT_EQ(got, want) << "line: " << line << " mode " << plan->Mode();
        // One-sided on purpose: a line that matches must be let through, while a line that does
        // not match may be let through as well.
        ASSERT_EQ(plan->MayMatch(Bytes(line)) || !want, true);
      }
    }
  }
}

// Plain terms in the single-byte code pages that take the literal plan: the
// planned search finds exactly the lines the expression finds in the decoded
// text, also for terms the code page cannot hold and text that does not
// decode.
TEST(SearchPlan, PlainTermsAgreeWithTheExpressionInEveryByteEncoding) {
  const char* words[] = {"caf\xE9", "caf?", "caf\xC3\xA9", "??", "\xFF", "\xEF\xBF\xBD", "\xE3\x81", "a",
                         "\xE6\x97\xA5", "x", "\x80", "?"};
  const char* terms[] = {"caf\xC3\xA9", "\xE6\x97\xA5", "a\xFF", "\xFF", "\xEF\xBF\xBD", "\xE3\x81",
                         "caf", "?", "\xC3\xA9"};
  std::mt19937 rng(31);
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    std::string line;
    // One to four words are joined without a space, so neighbours can form new sequences: \xE3\x81
    // followed by \x80 is one well-formed UTF-8 character.
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) line += words[rng() % std::size(words)];
    lines.push_back(line);
  }
  for (CodePage code_page : {CodePage::Utf8, CodePage::Latin1, CodePage::UsAscii}) {
    const TextEncoding& encoding = TextEncoding::ForCodePage(code_page);
    for (const char* term : terms) {
      SearchOptions o = Opts(term, false, false);
      SCOPED_TRACE(o.ToString() + " in " + encoding.Name());
      PreparedSearch ps(o);
      auto plan = ps.For(encoding);
      Regex plain = SearchService::BuildRegex(o);
      for (const auto& line : lines) {
        // The expression reads decoded text while FindLiteral reads the raw bytes; the two must
        // agree although they see different forms of the line.
        const std::string text = encoding.Decode(line);
        bool want = plain.IsMatch(text);
        // A literal plan is what gets compared here. For any other plan both sides ask the same
        // expression.
        bool got = plan->IsLiteral() ? plan->FindLiteral(line) >= 0 : plain.IsMatch(text);
        ASSERT_EQ(got, want) << "line: " << line << " mode " << plan->Mode();
      }
    }
  }
}

// Random expressions built from escapes, classes, groups, back-references
// and alternations over a small alphabet: whatever plan is made for them,
// the planned search finds exactly the lines the plain expression finds.
class PatternMaker {
 public:
  explicit PatternMaker(uint32_t seed) : rng_(seed) {}

  // Starts a pattern with no groups, but the generator keeps its state, so successive calls give
  // different patterns. The text grows by recursion: an alternation is made of sequences, a
  // sequence of atoms, and an atom may hold an alternation one level deeper.
  std::string Make() {
    groups_ = 0;
    named_ = false;
    return Alternation(0);
  }

 private:
  // After the first branch, each further one is added with a chance of one in three.
  std::string Alternation(int depth) {
    std::string out = Sequence(depth);
    while (rng_() % 3 == 0) out += "|" + Sequence(depth);
    return out;
  }

  std::string Sequence(int depth) {
    std::string out;
    int n = 1 + static_cast<int>(rng_() % 5);
    for (int k = 0; k < n; ++k) out += Atom(depth);
    return out;
  }

  std::string Atom(int depth) {
    static const char* literals[] = {"a", "b", "t", "x", "y", "q", "don", "can", "'", "<", ">", "=", " ", "n"};
    static const char* escapes[] = {"\\'", "\\<", "\\>", "\\.", "\\|", "\\(", "\\)", "\\=", "\\t", "\\ ", "\\d", "\\w", "\\b"};
    std::string atom;
    // Out of ten draws three give a literal, two an escape, one a class, one a dot, one a group
    // and two a back-reference.
    switch (rng_() % 10) {
      case 0:
      case 1:
      case 2:
        atom = literals[rng_() % std::size(literals)];
        break;
      case 3:
      case 4:
        atom = escapes[rng_() % std::size(escapes)];
        break;
      case 5:
        atom = rng_() % 2 ? "[xy]" : "[<'=]";
        break;
      case 6:
        atom = ".";
        break;
      case 7:
        // Ends the recursion: groups open at depths 0, 1 and 2, so they nest at most three deep,
        // and a group drawn at depth 3 becomes a plain q.
        if (depth < 3) {
          if (!named_ && rng_() % 3 == 0) {
            // Set before the inner alternation is made, so a group nested in this one cannot take
            // the name n a second time.
            named_ = true;
            atom = "(?<n>" + Alternation(depth + 1) + ")";
          } else {
            ++groups_;
            atom = "(" + Alternation(depth + 1) + ")";
          }
        } else {
          atom = "q";
        }
        break;
      default: {
        // A back-reference in each written form; to a missing group it is
        // an invalid expression, which the test skips.
        static const char* refs[] = {"\\<n>", "\\'n'", "\\k<n>", "\\<1>", "\\'1'", "\\1"};
        atom = refs[rng_() % std::size(refs)];
        break;
      }
    }
    // Groups are only made optional: repeated groups of repeats would
    // make the expression itself, not the plan, the subject.
    const bool group = atom.front() == '(';
    // Three draws in eight ask for a quantifier. A group accepts only the question mark and stays
    // as it is when plus or star is drawn.
    switch (rng_() % 8) {
      case 0:
        atom += "?";
        break;
      case 1:
        if (!group) atom += "+";
        break;
      case 2:
        if (!group) atom += "*";
        break;
      default:
        break;
    }
    return atom;
  }

  std::mt19937 rng_;
  int groups_ = 0;
  bool named_ = false;
};

TEST(SearchPlan, PlannedSearchAgreesOnGeneratedExpressionsWithEscapes) {
  std::mt19937 rng(77);
  const char* words[] = {"don't", "can't", "you", "go", "x <= 3", "y >= 4", "qq' only", "a", "b", "t", "<n>",
                         "'n'", "xz'", "yz'", "=", "(", ")", "|", ".", "\t", "a\tb", "ab", "ba", "tt", "<", ">",
                         "'", "q", "n", "1", "nn", "don", "can"};
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    std::string line;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      std::string word = words[rng() % std::size(words)];
      line += word;
      if (rng() % 2) line += ' ';
    }
    lines.push_back(line);
  }
  PatternMaker maker(20240601);
  int compared = 0, planned = 0;
  for (int attempt = 0; attempt < 1500; ++attempt) {
    std::string pattern = maker.Make();
    for (bool icase : {false, true}) {
      SearchOptions o = Opts(pattern, true, icase);
      std::optional<Regex> plain;
      // The reference is built first, so an invalid pattern, such as one that refers to a group it
      // does not have, is left out before a plan or a lease is made for it.
      try {
        plain.emplace(SearchService::BuildRegex(o));
      } catch (const RegexParseError&) {
        continue;
      }
      SCOPED_TRACE(o.ToString());
      ++compared;
      PreparedSearch ps(o);
      auto plan = ps.For(TextEncoding::Utf8());
      if (plan->Mode() == SearchPlan::kCluePrefilter) ++planned;
      PreparedSearch::Lease scan(ps);
      auto finder = plan->NewClueFinder();
      for (const auto& line : lines) {
        bool want = plain->IsMatch(line);
        bool got = want;
        if (finder) {
          finder->ResetCache();
          got = finder->IndexOf(Bytes(line), 0) >= 0 && scan->IsMatch(line);
        } else {
          got = scan->IsMatch(line);
        }
        ASSERT_EQ(got, want) << "line: " << line << " mode " << plan->Mode();
        ASSERT_TRUE(plan->MayMatch(Bytes(line)) || !want) << "line: " << line;
      }
    }
  }
  // There are 1,500 patterns in two case settings, so at most 3,000 comparisons. The floors keep
  // the test from passing merely because most patterns were invalid or got no clue.
  EXPECT_GE(compared, 1000);
  EXPECT_GE(planned, 300);
}

}  // namespace
}  // namespace tarnik::core
