#include "core/files/braces.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

namespace tarnik::core {
namespace {

using Strings = std::vector<std::string>;

std::string List(int n, const std::string& prefix = "") {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + prefix + std::to_string(i);
  return out + "}";
}

// What bash's own brace expansion makes of a word built from letters,
// commas and braces. The word is framed by "@" so that no result is empty.
Strings BashExpand(const std::string& text) {
  std::string command = "bash -c 'printf \"%s\\n\" @" + text + "@'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"<popen failed>"};
  Strings out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s.substr(1, s.size() - 2));
  }
  ::pclose(pipe);
  return out;
}

TEST(Braces, ExpandsAsATable) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"{a,b}.txt", {"a.txt", "b.txt"}},
      {"{a}.txt", {"{a}.txt"}},
      {"a{b,c", {"a{b,c"}},
      {"a}b,c{", {"a}b,c{"}},
      {"x{a,{b,c}}y", {"xay", "xby", "xcy"}},
      {"a{b,c}d{e,f}", {"abde", "abdf", "acde", "acdf"}},
      {"{,a}", {"", "a"}},
      {"{a,,b}", {"a", "", "b"}},
      {"{{a,b}}", {"{a}", "{b}"}},
      {"{a}{b,c}", {"{a}b", "{a}c"}},
      {"{x{a}y,z}", {"x{a}y", "z"}},
      {"logs/{2023,2024}/*.{gz,log}", {"logs/2023/*.gz", "logs/2023/*.log", "logs/2024/*.gz", "logs/2024/*.log"}},
      {"plain.log", {"plain.log"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Braces::Expand(c.text), c.want) << c.text;
    EXPECT_EQ(Braces::Count(c.text), Braces::HasAlternatives(c.text) ? static_cast<int64_t>(c.want.size()) : 1)
        << c.text;
  }
}

TEST(Braces, AgreesWithBashOnBalancedWords) {
  // Random short words over letters, commas and braces; bash takes the
  // unbalanced ones apart differently (it expands a group even when a brace
  // elsewhere is unmatched), so only balanced words are compared.
  std::mt19937 rng(20240611);
  const char alphabet[] = {'a', 'b', '{', '}', ',', '{', '}', ','};
  int compared = 0;
  for (int attempt = 0; attempt < 3000 && compared < 150; ++attempt) {
    std::string word;
    int length = 3 + static_cast<int>(rng() % 9);
    for (int i = 0; i < length; ++i) word.push_back(alphabet[rng() % sizeof alphabet]);
    if (!Braces::Balanced(word)) continue;
    ++compared;
    EXPECT_EQ(Braces::Expand(word), BashExpand(word)) << word;
  }
  EXPECT_GE(compared, 100);
}

TEST(Braces, RefusesMoreThanAThousandCombinationsWithTheExactMessage) {
  std::string thousand = List(10) + List(10) + List(10);
  EXPECT_EQ(Braces::Count(thousand), 1000);
  Strings expanded = Braces::Expand(thousand);
  ASSERT_EQ(expanded.size(), 1000u);
  EXPECT_EQ(expanded.front(), "000");
  EXPECT_EQ(expanded.back(), "999");

  std::string item = List(1001);
  try {
    Braces::Expand(item);
    FAIL() << "no limit error";
  } catch (const BraceLimitException& e) {
    EXPECT_EQ(e.Count(), 1001);
    EXPECT_EQ(e.Item(), item);
    EXPECT_EQ(std::string(e.what()), "too many brace combinations (1,001; up to 1,000): " + item);
    EXPECT_EQ(e.Message().en, e.what());
    EXPECT_EQ(e.Message().ja, "波かっこの組み合わせが多すぎます（1,001 通り。1,000 通りまで）: " + item);
  }
  // An argument error, so the driver reports it like one.
  EXPECT_THROW(Braces::Expand(List(2) + List(1000)), ArgumentError);
  EXPECT_EQ(Braces::Count(List(2) + List(1000)), 2000);

  // The summing of one group stops once it passes the limit.
  std::string six_hundred = List(6, "a") + List(100);
  EXPECT_EQ(Braces::Count(six_hundred), 600);
  EXPECT_EQ(Braces::Count("{" + six_hundred + "," + six_hundred + "," + six_hundred + "}"), 1200);

  // Forty groups of three: the product saturates rather than wrapping.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "{a,b,c}";
  EXPECT_EQ(Braces::Count(forty), (int64_t{1} << 62) - 1);
  EXPECT_THROW(Braces::Expand(forty), BraceLimitException);
}

TEST(Braces, FindsSeparatorsAndGroupsOutsideBraces) {
  EXPECT_TRUE(Braces::Balanced("{a,b}"));
  EXPECT_FALSE(Braces::Balanced("ab"));
  EXPECT_FALSE(Braces::Balanced("}{"));
  EXPECT_FALSE(Braces::Balanced("{a,b"));
  EXPECT_TRUE(Braces::HasTopLevel("a,{b,c}", ','));
  EXPECT_FALSE(Braces::HasTopLevel("{b,c}", ','));
  EXPECT_TRUE(Braces::HasTopLevel("{b c} d", ' '));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  EXPECT_EQ(Braces::SplitTopLevel(" a.log  {b c,d}.log\tx ", blank), (Strings{"a.log", "{b c,d}.log", "x"}));
  EXPECT_EQ(Braces::SplitTopLevel("a, ,{b,c},", [](char c) { return c == ','; }), (Strings{"a", "{b,c}"}));
  EXPECT_EQ(Braces::FindGroup("{a}{b,c}", 0), (Braces::Group{3, 7}));
  EXPECT_EQ(Braces::FindGroup("{x{a}y,z}", 0), (Braces::Group{0, 8}));
  EXPECT_EQ(Braces::FindGroup("{{a,b}}", 0), (Braces::Group{1, 5}));
  EXPECT_EQ(Braces::FindGroup("{a,b}{c,d}", 1), (Braces::Group{5, 9}));
  EXPECT_EQ(Braces::FindGroup("{a}", 0), std::nullopt);
  EXPECT_FALSE(Braces::HasAlternatives("{a}.txt"));
  EXPECT_FALSE(Braces::HasAlternatives("a{b,c"));
  EXPECT_TRUE(Braces::HasAlternatives("{a,b}"));
  std::vector<std::string_view> items = Braces::Items("a,,{b,c},");
  EXPECT_EQ(Strings(items.begin(), items.end()), (Strings{"a", "", "{b,c}", ""}));
}

TEST(Braces, LongRunsOfBracesStayCheap) {
  // A command-line argument can be 128 KiB; deep nesting of braces that are
  // no groups must neither recurse per brace nor rescan per brace.
  std::string deep(60000, '{');
  deep += "a";
  deep += std::string(60000, '}');
  EXPECT_EQ(Braces::Count(deep), 1);
  EXPECT_EQ(Braces::Expand(deep), Strings{deep});
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{a}";
  EXPECT_EQ(Braces::Expand(many), Strings{many});
}

// Runs fn on a thread with a small stack, as a worker of a host program may
// have; a walk that recursed per nesting level would overflow it.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// {a,{a,...{a,b}...}}: groups nested `depth` deep, depth + 1 names.
std::string Nested(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "{a,";
  return text + "{a,b}" + std::string(static_cast<size_t>(depth - 1), '}');
}

TEST(Braces, DeepNestingIsCountedWithoutRecursionAndStopsPastTheLimit) {
  Strings at_limit;
  int64_t over = 0;
  bool refused = false;
  OnSmallStack([&] {
    at_limit = Braces::Expand(Nested(999));
    over = Braces::Count(Nested(20000));
    try {
      Braces::Expand(Nested(3000));
    } catch (const BraceLimitException& e) {
      refused = e.Count() > Braces::kLimit;
    }
  });
  ASSERT_EQ(at_limit.size(), 1000u);
  EXPECT_EQ(std::count(at_limit.begin(), at_limit.end(), "a"), 999);
  EXPECT_EQ(at_limit.back(), "b");
  EXPECT_GT(over, Braces::kLimit);
  EXPECT_TRUE(refused);
  EXPECT_EQ(Braces::Count(Nested(1000)), 1001);
  // Nesting in the first item and groups after it count as before.
  EXPECT_EQ(Braces::Count("{" + Nested(500) + ",x}{1,2}"), 1004);
  EXPECT_EQ(Braces::Expand("{{a,b},c}{1,2}"), (Strings{"a1", "a2", "b1", "b2", "c1", "c2"}));
}

}  // namespace
}  // namespace tarnik::core
