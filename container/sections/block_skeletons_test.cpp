/*
 * Checks the record byte by byte for a small block, then the switch to four-byte ids at 65,535
 * keys, and maps both records through small dictionaries.
 */
#include "container/sections/block_skeletons.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/little_endian.h"

namespace tarnik::qor::skeleton {
namespace {

TEST(BlockSkeletons, RecordLayoutAndRemap) {
  BlockSkeletons b;
  // The first and last lines share the shape "a: a", so three keyed lines give two keys and local
  // ids 0, 1 and 0.
  b.AddLine("Status: OK", false);
  b.AddLine("12:00", false);
  b.AddLine("", true);
  b.AddLine("Error: FAILED\r", false);
  EXPECT_EQ(b.LineCount(), 4);
  EXPECT_EQ(b.KeyCount(), 2);
  EXPECT_EQ(b.TooLongLines(), 1);

  std::vector<uint8_t> r = b.Record();
  // 4 key count, "a: a" and "99:99" each with a length byte, 4 line count,
  // width 2, four 2-byte ids.
  ASSERT_EQ(r.size(), 9u + 5 + 6 + 4 * 2);
  EXPECT_EQ(le::I32(&r[0]), 2);
  EXPECT_EQ(r[4], 4);
  EXPECT_EQ(std::string(r.begin() + 5, r.begin() + 9), "a: a");
  EXPECT_EQ(r[9], 5);
  EXPECT_EQ(std::string(r.begin() + 10, r.begin() + 15), "99:99");
  EXPECT_EQ(le::I32(&r[15]), 4);
  EXPECT_EQ(r[19], 2);
  EXPECT_EQ(le::U16(&r[20]), 0);
  EXPECT_EQ(le::U16(&r[22]), 1);
  EXPECT_EQ(le::U16(&r[24]), 0xFFFF);
  EXPECT_EQ(le::U16(&r[26]), 0);

  // Only "99:99" is known here, with id 0. "a: a" is missing from the dictionary and the third
  // line has no key, so both come out as 0xFFFF.
  SkeletonDictionary dict({"99:99", "x"});
  EXPECT_EQ(BlockSkeletons::RemapRecord(r, dict), (std::vector<uint16_t>{0xFFFF, 0, 0xFFFF, 0xFFFF}));

  SkeletonCounter counter;
  b.AddTo(counter);
  EXPECT_EQ(counter.Total(), 4);
  EXPECT_EQ(counter.Distinct(), 2);

  b.Reset();
  EXPECT_EQ(b.LineCount(), 0);
  EXPECT_EQ(b.Record().size(), 9u);

  // Leaves 7 bytes where four two-byte ids need 8, so the length check before the ids throws.
  std::vector<uint8_t> cut(r.begin(), r.end() - 1);
  EXPECT_THROW(BlockSkeletons::RemapRecord(cut, dict), InvalidDataError);
}

TEST(BlockSkeletons, WideIdsFrom65535Keys) {
  BlockSkeletons b;
  std::vector<std::string> keys;
  // Shapes built from symbols: every line its own shape.
  for (int i = 0; i < 65'535; ++i) {
    std::string line;
    for (int v = i; ; v /= 10) {
      // Writes one symbol per decimal digit, lowest digit first: 12 becomes ":;".
      line += ",;:.!#%&=+"[v % 10];
      if (v < 10) break;
    }
    b.AddLine(line, false);
    keys.push_back(line);
  }
  b.AddLine("", true);
  b.AddLine(keys[5], false);
  ASSERT_EQ(b.KeyCount(), 65'535);
  std::vector<uint8_t> r = b.Record();
  size_t at = 4;
  for (const auto& k : keys) at += 1 + k.size();
  EXPECT_EQ(le::I32(&r[at]), 65'537);
  EXPECT_EQ(r[at + 4], 4);
  EXPECT_EQ(r.size(), at + 5 + 65'537 * 4);
  EXPECT_EQ(le::I32(&r[at + 5 + 65'535 * 4]), -1);

  keys.resize(100);
  SkeletonDictionary dict(keys);
  auto ids = BlockSkeletons::RemapRecord(r, dict);
  ASSERT_EQ(ids.size(), 65'537u);
  EXPECT_EQ(ids[7], 7);
  EXPECT_EQ(ids[500], SkeletonDictionary::kNoId);
  EXPECT_EQ(ids[65'535], SkeletonDictionary::kNoId);
  EXPECT_EQ(ids[65'536], 5);
}

}  // namespace
}  // namespace tarnik::qor::skeleton
