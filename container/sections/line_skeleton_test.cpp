#include "container/format/line_skeleton.h"

#include <gtest/gtest.h>

#include <string>

#include "container/sections/skeleton_counter.h"
#include "container/format/skeleton_dictionary.h"
#include "runtime/errors.h"

namespace tarnik::qor::skeleton {
namespace {

std::string Shape(std::string_view line, bool* truncated = nullptr) {
  char buf[LineSkeleton::kMaxLength];
  bool t = false;
  int32_t n = LineSkeleton::Compute(line, buf, t);
  if (truncated) *truncated = t;
  return std::string(buf, n);
}

std::string Key(std::string_view line) {
  char buf[LineSkeleton::kMaxKeyLength];
  return std::string(buf, SkeletonCounter::KeyOf(line, buf));
}

TEST(LineSkeleton, ClassesAndRuns) {
  struct Case {
    std::string line, shape;
  } cases[] = {
      {"2024-01-15 12:00:01 ERROR disk full", "9999-99-99 99:99:99 a a a"},
      {"日本語のログ", "u"},
      {"ab日本cd", "aua"},
      {"", ""},
      {"Status: OK", "a: a"},
      {"Error: FAILED", "a: a"},
      {"x1.2", "a9.9"},
      {"x10.22", "a99.99"},
      {"a\tb\x7f\x01", "a\ta\x7f\x01"},
      {"ab\r", "a"},           // a final CR is not part of the shape
      {"a\rb", "a\ra"},        // inside the line it is
      {"\r\r", "\r"},          // only the last one goes
      {"é1é", "u9u"},
      {"AbC dEf", "a a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shape(c.line), c.shape) << c.line;
}

TEST(LineSkeleton, TruncatesAt160ClassBytes) {
  bool truncated = true;
  EXPECT_EQ(Shape(std::string(160, '7'), &truncated), std::string(160, '9'));
  EXPECT_FALSE(truncated);
  EXPECT_EQ(Shape(std::string(161, '7'), &truncated), std::string(160, '9'));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(Shape(std::string(200, '7'), &truncated), std::string(160, '9'));
  EXPECT_TRUE(truncated);
  // Collapsed runs do not count: 200 letters are one class byte.
  EXPECT_EQ(Shape(std::string(200, 'q'), &truncated), "a");
  EXPECT_FALSE(truncated);
  // 160 digits and a CR: the CR goes before counting.
  EXPECT_EQ(Shape(std::string(160, '1') + "\r", &truncated), std::string(160, '9'));
  EXPECT_FALSE(truncated);

  EXPECT_EQ(Key(std::string(160, '1')), std::string(160, '9'));
  EXPECT_EQ(Key(std::string(161, '1')), std::string(160, '9') + "\n");
  EXPECT_EQ(Key("a b\r"), Key("a b"));
}

TEST(SkeletonDictionary, HeadsAndIds) {
  char head[SkeletonDictionary::kHeadLength];
  EXPECT_FALSE(SkeletonDictionary::HeadOf(std::string(16, ','), head).first);
  auto [has, len] = SkeletonDictionary::HeadOf(std::string(17, ','), head);
  ASSERT_TRUE(has);
  EXPECT_EQ(std::string(head, len), std::string(16, ',') + "\n");
  // A truncated key of 16 classes plus its LF has no head.
  EXPECT_FALSE(SkeletonDictionary::HeadOf(std::string(16, ',') + "\n", head).first);

  std::string line(200, '5');
  std::string long_key = Key(line);
  ASSERT_EQ(long_key.size(), 161u);
  SkeletonDictionary dict({"a: a", std::string(16, '9') + "\n"});
  EXPECT_EQ(dict.IdOfLine("a: a"), std::make_pair(uint16_t{0}, true));
  EXPECT_EQ(dict.IdOfLine(long_key), std::make_pair(uint16_t{1}, true));  // through its head
  EXPECT_EQ(dict.IdOfLine("a"), std::make_pair(SkeletonDictionary::kNoId, false));
  EXPECT_EQ(dict.Count(), 2);

  std::vector<std::string> too_many(65'535);
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i] = std::to_string(i);
  try {
    SkeletonDictionary bad(std::move(too_many));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "too many skeletons");
    EXPECT_EQ(e.ParamName(), "keys");
  }
}

TEST(SkeletonCounter, DictionaryOrderAndCoverage) {
  SkeletonCounter c;
  c.AddCounted("b", 5);
  c.AddCounted("a", 5);
  c.AddCounted("c", 9);
  c.AddCounted("d", 1);
  EXPECT_EQ(c.Total(), 20);
  auto dict = c.BuildDictionary(3, 0.9);
  ASSERT_TRUE(dict);
  // Higher counts first, equal counts in ordinal order; all keys kept.
  EXPECT_EQ(dict->Keys(), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_DOUBLE_EQ(c.Coverage(), 19.0 / 20.0);
  EXPECT_DOUBLE_EQ(c.CoverageWithHeads(), 19.0 / 20.0);

  SkeletonCounter low;
  low.AddCounted("x", 1);
  low.AddCounted("y", 1);
  low.AddCounted("z", 1);
  EXPECT_FALSE(low.BuildDictionary(2, 0.9));
  EXPECT_NEAR(low.Coverage(), 2.0 / 3.0, 1e-12);

  SkeletonCounter empty;
  EXPECT_FALSE(empty.BuildDictionary(65'534, 0.9));
  EXPECT_EQ(empty.Coverage(), 0.0);
}

TEST(SkeletonCounter, MergeAndKeylessLines) {
  SkeletonCounter a, b;
  a.AddCounted("k", 2);
  b.AddCounted("k", 3);
  b.AddCounted("j", 1);
  b.AddUncounted(4);
  a.Merge(b);
  EXPECT_EQ(a.Total(), 10);
  EXPECT_EQ(a.Distinct(), 2);
  auto dict = a.BuildDictionary(65'534, 0.5);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->Keys()[0], "k");
  EXPECT_DOUBLE_EQ(a.Coverage(), 0.6);
}

TEST(SkeletonCounter, SharedBudgetOverflows) {
  auto budget = std::make_shared<SkeletonCounter::Budget>(3);
  {
    SkeletonCounter w1(budget), w2(budget);
    w1.AddCounted("a", 1);
    w1.AddCounted("b", 1);
    w2.AddCounted("c", 1);
    w2.AddCounted("c", 1);  // known key: no budget needed
    EXPECT_FALSE(w2.Overflow());
    w2.AddCounted("d", 1);  // the fourth distinct key of the collection
    EXPECT_TRUE(w2.Overflow());
    w2.AddCounted("e", 7);
    EXPECT_EQ(w2.Total(), 10);
    EXPECT_FALSE(w2.BuildDictionary(65'534, 0.0));
  }
  // Counters give their keys back when they go.
  EXPECT_EQ(budget->Left(), 3);

  SkeletonCounter shared(budget);
  {
    SkeletonCounter w(budget);
    w.AddCounted("a", 1);
    w.AddCounted("b", 1);
    shared.Merge(w);  // a third and fourth key while w still holds two
    EXPECT_TRUE(shared.Overflow());
  }
  SkeletonCounter snapshot(shared);
  EXPECT_TRUE(snapshot.Overflow());
}

TEST(SkeletonCounter, AbsorbingWorkersNeedsNoRoomForCopies) {
  // Three keys in all, and a budget of three: merging by copy would need
  // room for the shared counter's copies while the workers still hold theirs.
  auto budget = std::make_shared<SkeletonCounter::Budget>(3);
  SkeletonCounter shared(budget);
  {
    SkeletonCounter w1(budget), w2(budget);
    w1.AddCounted("a", 1);
    w1.AddCounted("b", 2);
    w2.AddCounted("b", 3);
    w2.AddUncounted(4);
    shared.Absorb(std::move(w1));
    shared.Absorb(std::move(w2));
  }
  EXPECT_FALSE(shared.Overflow());
  EXPECT_EQ(shared.Total(), 10);
  EXPECT_EQ(shared.Distinct(), 2);
  EXPECT_EQ(budget->Left(), 1);
  auto dict = shared.BuildDictionary(65'534, 0.5);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->Keys(), (std::vector<std::string>{"b", "a"}));
  // A counter of another budget is merged by copy.
  SkeletonCounter other;
  other.AddCounted("c", 1);
  shared.Absorb(std::move(other));
  EXPECT_EQ(shared.Distinct(), 3);
  EXPECT_EQ(budget->Left(), 0);
}

TEST(SkeletonCounter, HeadsFillTheLastIds) {
  // 57,342 + 10,000 distinct short keys push the count past 65,534; lines
  // with long shapes that share a 16-class head then earn head ids.
  SkeletonCounter c;
  for (int i = 0; i < 67'342; ++i) c.AddCounted("k" + std::to_string(i), i < 57'342 ? 10 : 1);
  std::string prefix(16, ',');
  for (int i = 0; i < 50; ++i) c.AddCounted(prefix + std::string(2 + i, ';'), 3);
  auto dict = c.BuildDictionary(65'534, 0.5);
  ASSERT_TRUE(dict);
  // The 57,342 most frequent keys, then the one head with lines left over.
  EXPECT_EQ(dict->Count(), 57'343);
  EXPECT_EQ(dict->Keys()[57'342], prefix + "\n");
  EXPECT_EQ(dict->IdOfLine(prefix + ";;;;;").first, 57'342);
  EXPECT_EQ(dict->IdOfLine("k60000"), std::make_pair(SkeletonDictionary::kNoId, false));
  const double total = 57'342.0 * 10 + 10'000 + 150;
  EXPECT_NEAR(c.Coverage(), (57'342.0 * 10 + 150 + 8'142) / total, 1e-12);  // the best 65,534 keys
  EXPECT_NEAR(c.CoverageWithHeads(), (57'342.0 * 10 + 150) / total, 1e-12);
}

}  // namespace
}  // namespace tarnik::qor::skeleton
