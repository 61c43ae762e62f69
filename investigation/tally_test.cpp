/*
 * Checks the tally mostly by computing the same result in two ways and comparing whole TallyResult
 * values: literal path against expression, parallel against serial counting, reading by offset
 * against texts in memory, and merged shards against a single run. Small hand-counted cases fix
 * the rules for order, cap and keys, and the last tests cover cancellation, column names and CSV.
 * Random inputs come from generators with fixed seeds. The helpers at the top compile patterns and
 * extract the keys of one line for the tests below.
 */
#include "investigation/tally.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "investigation/test_text.h"

namespace tarnik::qor::investigation {
namespace {

using testing::TestText;

// Uses EXPECT because a function returning a value cannot contain ASSERT; for a refused pattern
// the result is null.
CompiledTally Compile(const std::string& pattern) {
  TallyCompileResult r = Tally::TryCompile(pattern);
  EXPECT_TRUE(r.Ok) << pattern << ": " << r.Error.en;
  return r.Compiled;
}

// The same pattern without the literal fast path.
TallyPattern ExpressionOnly(const std::string& pattern) {
  return TallyPattern(Compile(pattern)->Regex().Clone(), std::nullopt);
}

std::vector<std::string> Keys(const TallyPattern& compiled, const std::string& text) {
  core::Regex regex = compiled.Regex().Clone();
  // Turns "no value" into an empty list, so tests that must tell the two apart call DistinctKeys
  // directly.
  return Tally::DistinctKeys(compiled, regex, text).value_or(std::vector<std::string>{});
}

TEST(Tally, EachLineCountsEachValueOnceOnBothPaths) {
  const std::vector<std::string> texts = {"ERROR a ERROR b WARN", "INFO", "nothing here", "WARN WARN"};
  const CompiledTally fast = Compile("(ERROR|WARN|INFO|DEBUG)");
  // Without this check, a lost fast path would leave both rounds testing the expression.
  ASSERT_NE(fast->Literal(), nullptr);
  const TallyPattern slow = ExpressionOnly("(ERROR|WARN|INFO|DEBUG)");
  for (const TallyPattern* p : {fast.get(), &slow}) {
    TallyResult r = Tally::Run(texts, *p, Tally::kAll, 200'000);
    // The first line gives ERROR and WARN once each and the last gives WARN once, so WARN has 2.
    // ERROR and INFO tie at 1 and stand in value order.
    EXPECT_EQ(r.Top, (std::vector<TallyEntry>{{"WARN", 2}, {"ERROR", 1}, {"INFO", 1}}));
    EXPECT_EQ(r.TotalMatches, 4);
    EXPECT_EQ(r.ScannedLines, 4);
    EXPECT_EQ(r.UniqueValues, 3);
    EXPECT_FALSE(r.Truncated);
  }
}

TEST(Tally, WhichPatternsTakeTheLiteralPath) {
  // Two alternations on either side of the limit: 64 words still take the literal path, 65 do not.
  std::string words64, words65;
  for (int i = 0; i < 65; ++i) {
    std::string w = "w" + std::to_string(i);
    if (i < 64) words64 += (i ? "|" : "") + w;
    words65 += (i ? "|" : "") + w;
  }
  struct Case {
    std::string pattern;
    bool literal;
  } cases[] = {
      {"(a|ab)", true},     {"a|ab", true},          {"(ERROR)", true},   {"(a|b)c", false},
      {"(?i)(a|b)", false}, {"(a||b)", false},       {"(a.b|c)", false},  {"(" + words64 + ")", true},
      {"(" + words65 + ")", false}, {"()", false}, {"(x y|z#)", false},
  };
  for (const auto& c : cases) {
    TallyCompileResult r = Tally::TryCompile(c.pattern);
    // Stops here on a refusal, as the next line dereferences the compiled pattern.
    ASSERT_TRUE(r.Ok) << c.pattern;
    EXPECT_EQ(r.Compiled->Literal() != nullptr, c.literal) << c.pattern;
  }
}

TEST(Tally, TheFirstWordInPatternOrderWinsAtTheEarliestPosition) {
  const CompiledTally fast = Compile("(a|ab)");
  const TallyPattern slow = ExpressionOnly("(a|ab)");
  // After a is taken, the remaining b matches no word, so ab never appears.
  EXPECT_EQ(Keys(*fast, "ab"), std::vector<std::string>{"a"});
  EXPECT_EQ(Keys(slow, "ab"), std::vector<std::string>{"a"});
  const CompiledTally later = Compile("(bc|abc|b)");
  // In "xabc bcb" the word abc starts at 1 and beats bc at 2, although bc comes first in the
  // pattern. The rest then gives bc at 5 and b at 7.
  EXPECT_EQ(Keys(*later, "xabc bcb"), (std::vector<std::string>{"abc", "bc", "b"}));
}

// A plain reference: at each position, the first word in pattern order.
std::vector<std::string> NaiveWords(const std::vector<std::string>& words, const std::string& text) {
  std::vector<std::string> found;
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& w : words) {
      // Near the end of the text compare sees fewer bytes than the word has and reports a
      // difference, so no bounds check is needed.
      if (text.compare(i, w.size(), w) == 0) {
        if (std::find(found.begin(), found.end(), w) == found.end()) found.push_back(w);
        i += w.size();
        hit = true;
        break;
      }
    }
    if (!hit) ++i;
  }
  return found;
}

TEST(Tally, LiteralPathAgreesWithTheExpressionPathOn64And65Words) {
  std::mt19937 rng(7);
  // Words that are prefixes of one another, share first bytes, single bytes
  // and non-ASCII words, so position and order both matter.
  std::vector<std::string> vocabulary = {"a", "ab", "abc", "b", "ba", "日本", "本", "x-y", "=", "ERROR"};
  // Fills up to 65 distinct words of one to four letters from a to f; a duplicate would make the
  // word count in the pattern misleading.
  while (vocabulary.size() < 65) {
    std::string w;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) w += static_cast<char>('a' + rng() % 6);
    if (std::find(vocabulary.begin(), vocabulary.end(), w) == vocabulary.end()) vocabulary.push_back(w);
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      switch (rng() % 4) {
        case 0: t += vocabulary[rng() % vocabulary.size()]; break;
        case 1: t += ' '; break;
        // The first character of 日本 by itself, so that a word may begin to match and then fail.
        case 2: t += "日"; break;
        // Letters run to h, two beyond those of the generated words, which leaves gaps between
        // matches.
        default: t += static_cast<char>('a' + rng() % 8);
      }
    }
    texts.push_back(t);
  }
  for (size_t count : {size_t{64}, size_t{65}}) {
    std::vector<std::string> words(vocabulary.begin(), vocabulary.begin() + static_cast<std::ptrdiff_t>(count));
    // Shuffled so that a prefix such as a stands sometimes before and sometimes after ab, which
    // changes the expected match.
    std::shuffle(words.begin(), words.end(), rng);
    std::string pattern = "(";
    for (size_t k = 0; k < words.size(); ++k) pattern += (k ? "|" : "") + words[k];
    pattern += ")";
    const CompiledTally compiled = Compile(pattern);
    EXPECT_EQ(compiled->Literal() != nullptr, count == 64);
    const TallyPattern slow = ExpressionOnly(pattern);
    std::map<std::string, int64_t> naive;
    for (const auto& t : texts) {
      const auto expected = NaiveWords(words, t);
      // Compared line by line, so a failure names the text behind it before the totals are looked
      // at.
      ASSERT_EQ(Keys(*compiled, t), expected) << t;
      ASSERT_EQ(Keys(slow, t), expected) << t;
      for (const auto& w : expected) ++naive[w];
    }
    const TallyResult a = Tally::Run(texts, *compiled, Tally::kAll, 200'000);
    const TallyResult b = Tally::Run(texts, slow, Tally::kAll, 200'000);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.UniqueValues, static_cast<int32_t>(naive.size()));
  }
}

TEST(Tally, TheCapRefusesNewValuesAndSaysSo) {
  const CompiledTally compiled = Compile("(\\w+)");
  // Three distinct values against a cap of 2 force the ordered path. The second x still counts
  // after z was refused: 2 + 1 admitted, 1 dropped.
  TallyResult r = Tally::Run({"x", "y", "z", "x"}, *compiled, Tally::kAll, 2);
  EXPECT_EQ(r.Top, (std::vector<TallyEntry>{{"x", 2}, {"y", 1}}));
  EXPECT_EQ(r.UniqueValues, 2);
  EXPECT_EQ(r.DroppedMatches, 1);
  EXPECT_EQ(r.TotalMatches, 3);
  EXPECT_TRUE(r.Truncated);
}

TEST(Tally, TopListsTheMostFrequentAndCountsTheRestAsOther) {
  const CompiledTally compiled = Compile("(\\w+)");
  const std::vector<std::string> texts = {"y", "x", "z", "y", "x", "y", "x"};
  TallyResult r = Tally::Run(texts, *compiled, 1, 200'000);
  // x and y both occur three times, and x wins the single place by value order. The rest is y 3 +
  // z 1 = 4.
  EXPECT_EQ(r.Top, (std::vector<TallyEntry>{{"x", 3}}));
  EXPECT_EQ(r.OtherCount, 4);
  EXPECT_EQ(r.TotalMatches, 7);
  EXPECT_EQ(r.UniqueValues, 3);
  EXPECT_THROW(Tally::Run(texts, *compiled, 0, 10), ArgumentOutOfRangeError);
}

TEST(Tally, ValuesAreGroupOneOrTheWholeMatch) {
  struct Case {
    std::string pattern, text;
    std::vector<std::string> keys;
  } cases[] = {
      {"a(b)?", "a", {"a"}},                     // the only group took no part
      {"a(b)?", "ab", {"b"}},
      {"\\d+", "1 22 1", {"1", "22"}},           // no group: the whole match
      {"(?<lvl>[A-Z]+)=(\\d)", "X=1 Y=2", {"1", "2"}},  // unnamed groups come first
      {"(?<lvl>[A-Z]+)=", "X= Y=", {"X", "Y"}},
      {"(x*)", "axxb", {"", "xx"}},              // empty matches move on
      {"(x*)", "日x日", {"", "x"}},
      {"b*", "", {""}},
  };
  // The empty matches of x* must move forward by themselves, also past a multi-byte character, and
  // count as one empty value per line.
  for (const auto& c : cases) EXPECT_EQ(Keys(*Compile(c.pattern), c.text), c.keys) << c.pattern << " " << c.text;
  // A line without a match gives nullopt, unlike an empty match, which gives a list holding the
  // empty value.
  EXPECT_FALSE(Tally::DistinctKeys(*Compile("q"), *std::make_unique<core::Regex>(Compile("q")->Regex().Clone()), "abc"));
}

TEST(Tally, CompileRefusalsAreTexts) {
  TallyCompileResult empty = Tally::TryCompile("");
  EXPECT_FALSE(empty.Ok);
  EXPECT_EQ(empty.Error, (MessagePair{"集計式を入れてください", "Enter a pattern to tally by"}));
  TallyCompileResult bad = Tally::TryCompile("(a");
  EXPECT_FALSE(bad.Ok);
  EXPECT_EQ(bad.Compiled, nullptr);
  // Only the prefix is compared, since the remainder is the expression parser's own message.
  EXPECT_EQ(bad.Error.en.rfind("Invalid regular expression: ", 0), 0u) << bad.Error.en;
  EXPECT_EQ(bad.Error.ja.rfind("正規表現が正しくありません: ", 0), 0u) << bad.Error.ja;
}

TEST(Tally, ReadingByOffsetAgreesWithTexts) {
  std::mt19937 rng(3);
  std::vector<std::string> lines;
  for (int i = 0; i < 150'000; ++i)
    lines.push_back("t=" + std::to_string(rng() % 50) + " user=u" + std::to_string(rng() % 7000));
  TestText text = TestText::FromLines(lines);
  // Every third line, in an order of their own.
  auto offsets = std::make_shared<std::vector<int64_t>>();
  std::vector<std::string> picked;
  // Picks 50,000 of the 150,000 lines, so the reader has to skip between the lines it returns.
  for (size_t i = 0; i < lines.size(); i += 3) {
    offsets->push_back(text.starts[i]);
    picked.push_back(lines[i]);
  }
  for (const std::string pattern : {"user=(u\\d+)", "(t=1|t=2|t=3)"}) {
    const CompiledTally compiled = Compile(pattern);
    TallyResult by_text = Tally::Run(picked, *compiled, Tally::kAll, 200'000);
    TallyResult by_offset = Tally::Run(*text.reader, offsets, *compiled, Tally::kAll, 200'000);
    EXPECT_EQ(by_text, by_offset) << pattern;
    // The user pattern has far more than 100 values, so agreement here also means that both
    // sources admit the same ones in the same order.
    auto [first_text, pos_text] = Tally::RunWithFirst(picked, *compiled, 100);
    auto [first_offset, pos_offset] = Tally::RunWithFirst(*text.reader, offsets, *compiled, 100);
    EXPECT_EQ(first_text, first_offset);
    EXPECT_EQ(pos_text, pos_offset);
    // Every admitted value has a first position and no refused value has one.
    EXPECT_EQ(static_cast<int32_t>(pos_text.size()), first_text.UniqueValues);
  }
}

// The parallel counting by stretches of lines against counting the lines'
// values one by one, across batches and with a cap that refuses values.
TEST(Tally, CountingByStretchesAgreesWithCountingLineByLine) {
  std::mt19937 rng(17);
  std::vector<std::string> texts;
  // 140,000 lines make two full batches of 65,536 and a third of 8,928, so positions must carry
  // over from batch to batch.
  for (int i = 0; i < 140'000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      // Mostly a few common values, sometimes a rare one, repeats in a line.
      const uint32_t r = rng() % 100;
      t += " v=" + (r < 90 ? std::to_string(r % 7) : std::to_string(rng() % 20'000));
    }
    texts.push_back(t);
  }
  const CompiledTally compiled = Compile("v=(\\d+)");
  // A cap of 5 is below even the seven common values, 900 is passed by the rare ones, and 200,000
  // lies above the 20,000 possible values and is never reached.
  for (int32_t cap : {5, 900, 200'000}) {
    std::vector<std::vector<LineKeys>> batches(1);
    core::Regex regex = compiled->Regex().Clone();
    for (const auto& t : texts) batches[0].push_back(Tally::DistinctKeys(*compiled, regex, t));
    FirstPositions expected_first;
    const TallyResult expected =
        Tally::Count(std::move(batches), static_cast<int64_t>(texts.size()), Tally::kAll, cap, &expected_first);
    auto [result, first] = Tally::RunWithFirst(texts, *compiled, cap);
    EXPECT_EQ(result, expected) << cap;
    EXPECT_EQ(first, expected_first) << cap;
    EXPECT_EQ(result.Truncated, cap < 200'000);
    // A top of 3 must leave in OtherCount exactly the total less the three largest counts.
    EXPECT_EQ(Tally::Run(texts, *compiled, 3, cap).OtherCount, expected.TotalMatches - expected.Top[0].Count -
                                                                  expected.Top[1].Count - expected.Top[2].Count);
  }
}

TEST(Tally, ShardsMergedInOrderAgreeWithCountingLineByLine) {
  std::mt19937 rng(29);
  std::vector<std::string> texts;
  for (int i = 0; i < 60'000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      // Short and long values, some sharing a long prefix.
      const uint32_t r = rng() % 100;
      // The shared prefix alone has 21 bytes, more than the 11 a slot holds inline, while the
      // numbers have at most 5; both slot forms are thus exercised.
      t += " v=" + (r < 60   ? std::to_string(r % 9)
                    : r < 80 ? "a-long-shared-prefix-" + std::to_string(rng() % 3'000)
                             : std::to_string(rng() % 30'000));
    }
    texts.push_back(t);
  }
  const CompiledTally compiled = Compile("v=(\\S+)");
  for (int32_t cap : {4, 700, 200'000}) {
    // Makes 1, 2 or 7 shards. Two equal cuts would give an empty shard, which must merge without
    // effect.
    for (int32_t cuts : {0, 1, 6}) {
      std::vector<size_t> bounds = {0, texts.size()};
      for (int32_t c = 0; c < cuts; ++c) bounds.push_back(rng() % texts.size());
      // Sorted so that each shard covers consecutive lines and the shards follow in line order,
      // which the cap's admissions depend on.
      std::sort(bounds.begin(), bounds.end());
      std::vector<TallyShard> shards;
      for (size_t b = 0; b + 1 < bounds.size(); ++b) {
        shards.emplace_back(*compiled);
        for (size_t i = bounds[b]; i < bounds[b + 1]; ++i) shards.back().AddLine(texts[i]);
      }
      EXPECT_EQ(Tally::Merge(shards, Tally::kAll, cap), Tally::Run(texts, *compiled, Tally::kAll, cap))
          << cap << " " << cuts;
    }
  }
}

TEST(Tally, FirstPositionsFollowTheInputOrder) {
  const CompiledTally compiled = Compile("(\\w+)");
  auto [result, first] = Tally::RunWithFirst({"", "b a", "a", "c"}, *compiled, 200'000);
  EXPECT_EQ(first, (FirstPositions{{"b", 1}, {"a", 1}, {"c", 3}}));
  EXPECT_EQ(result.Top.size(), 3u);
  EXPECT_EQ(result.OtherCount, 0);
}

TEST(Tally, StopsWhenCancelled) {
  CancellationSource cancel;
  cancel.Cancel();
  std::vector<std::string> texts(1000, "a");
  // The token is cancelled beforehand, so the check ahead of the first batch raises the error.
  EXPECT_THROW(Tally::Run(texts, *Compile("a"), Tally::kAll, 10, cancel.Token()), CancelledError);
}

TEST(Tally, KeyNames) {
  struct Case {
    std::string pattern, en, ja;
  } cases[] = {
      {"level=(?<lvl>\\w+)", "lvl", "lvl"},
      {"status=(\\d+)", "status", "status"},
      {"T(\\d{2}):", "T", "T"},
      {"^(\\S+)", "value", "値"},
      {"\\(x\\)", "value", "値"},
      {"(?:a)b", "value", "値"},
      {"a b=(x)", "b", "b"},
  };
  // The cases cover a group name winning over the word before it, and the fallback for a group
  // with no word before it, for escaped parentheses and for a group that does not capture.
  for (const auto& c : cases) {
    EXPECT_EQ(Tally::KeyName(c.pattern).en, c.en) << c.pattern;
    EXPECT_EQ(Tally::KeyName(c.pattern).ja, c.ja) << c.pattern;
  }
}

TEST(Tally, CsvOfARanking) {
  // An empty result has neither value rows nor a row for the rest.
  EXPECT_EQ(Tally::ToCsv(TallyResult{}, "value"), "No,value,count,%\n");
  TallyResult r;
  r.Top = {{"a,b", 2}, {"say \"hi\"", 1}};
  r.TotalMatches = 6;
  r.OtherCount = 3;
  // The shares are 2/6, 1/6 and 3/6 of TotalMatches. The key name is quoted by the same rule as
  // the values.
  EXPECT_EQ(Tally::ToCsv(r, "k,1"),
            "No,\"k,1\",count,%\n1,\"a,b\",2,33.33\n2,\"say \"\"hi\"\"\",1,16.67\n3,(other),3,50.00\n");
  const std::string ja = Tally::ToCsv(r, "k", Tally::kOtherLabel.ja);
  // Searching back from the last character but one passes over the final line end and finds the
  // start of the last row.
  EXPECT_EQ(ja.substr(ja.rfind('\n', ja.size() - 2) + 1), "3,その他,3,50.00\n");
}

}  // namespace
}  // namespace tarnik::qor::investigation
