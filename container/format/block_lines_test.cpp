/*
 * Checks the block walk against a simple line splitter that sees the whole text at once, then pins
 * single cases by hand. WalkAll visits the blocks in order and records results and sent lines;
 * Reference computes the same structure from line starts, and ExpectSameWalk compares the two
 * block by block. Random texts cover small block sizes, while separate tests cover the length
 * limit, a source that ends early and the layout of the marks entry.
 */
#include "container/format/block_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "container/format/block_marks.h"
#include "runtime/errors.h"

namespace tarnik::qor::skeleton {
namespace {

// Owns a copy of the line, because the view given to the sink may point into a buffer that Visit
// releases on return.
struct Sent {
  std::string line;
  bool too_long;
  bool operator==(const Sent&) const = default;
};

struct Walk {
  std::vector<BlockLineInfo> infos;
  std::vector<std::vector<Sent>> sent;
};

Walk WalkAll(const std::string& text, int32_t bom, int32_t block_size) {
  core::MemoryByteSource source(text);
  BlockLines walker(source, bom, block_size);
  Walk w;
  // Rounds up so that a partial last block is walked too: 23 bytes in blocks of 8 give 3 blocks.
  // An empty text gives none.
  const int64_t blocks = (static_cast<int64_t>(text.size()) + block_size - 1) / block_size;
  for (int32_t b = 0; b < blocks; ++b) {
    std::vector<Sent> lines;
    BlockLines::LineSink sink = [&](std::string_view l, bool too_long) { lines.push_back({std::string(l), too_long}); };
    w.infos.push_back(walker.Visit(b, &sink, {}));
    w.sent.push_back(std::move(lines));
  }
  return w;
}

// The plain answer: every line start, and the line's bytes up to its LF.
Walk Reference(const std::string& text, int32_t bom, int32_t block_size) {
  const int64_t total = static_cast<int64_t>(text.size());
  const int64_t blocks = (total + block_size - 1) / block_size;
  Walk w;
  w.infos.resize(blocks);
  w.sent.resize(blocks);
  std::vector<int64_t> starts;
  // A text that is nothing but the byte-order mark has no line at all.
  if (bom < total) starts.push_back(bom);
  // An LF that ends the text opens no further, empty line, which is why i + 1 must still lie
  // inside the text.
  for (int64_t i = bom; i < total; ++i)
    if (text[i] == '\n' && i + 1 < total) starts.push_back(i + 1);
  for (int64_t s : starts) {
    // A line belongs to the block holding its first byte, however far it runs on.
    size_t b = static_cast<size_t>(s / block_size);
    auto& info = w.infos[b];
    if (info.Lines == 0) info.First = s;
    info.Last = s;
    ++info.Lines;
    size_t end = text.find('\n', s);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(s, end - s);
    // One final CR is excluded from the length test but stays in the expected line, as in the
    // walker.
    size_t m = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (m > static_cast<size_t>(BlockLines::kMaxLine)) w.sent[b].push_back({"", true});
    else w.sent[b].push_back({line, false});
  }
  return w;
}

void ExpectSameWalk(const std::string& text, int32_t bom, int32_t block_size) {
  Walk got = WalkAll(text, bom, block_size);
  Walk want = Reference(text, bom, block_size);
  // Stops here on a mismatch, since the loop indexes both results with the same b.
  ASSERT_EQ(got.infos.size(), want.infos.size());
  for (size_t b = 0; b < got.infos.size(); ++b) {
    EXPECT_EQ(got.infos[b], want.infos[b]) << "block " << b << " of size " << block_size << " bom " << bom;
    EXPECT_EQ(got.sent[b], want.sent[b]) << "block " << b << " of size " << block_size << " bom " << bom;
  }
}

// The fixed seed makes a failure repeatable. The alphabet is rich in LF and CR, so empty lines and
// line ends on block borders come up often, and block size 1 puts each byte on a border.
TEST(BlockLines, MatchesPlainLineSplitOnRandomTexts) {
  std::mt19937 rng(7);
  const char alphabet[] = "ab\n\r ,9\xc3\xa9";
  for (int round = 0; round < 200; ++round) {
    size_t n = rng() % 300;
    std::string text;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    // Only the offset matters to the walker, so the first three bytes can be arbitrary text, even
    // an LF.
    int32_t bom = (round % 5 == 0 && n >= 3) ? 3 : 0;
    for (int32_t bs : {1, 2, 3, 7, 16, 64, 1000}) ExpectSameWalk(text, bom, bs);
  }
}

TEST(BlockLines, EdgeCases) {
  // A line longer than a block: the middle block starts no line.
  Walk w = WalkAll("0123456789abcdefghij\nxy", 0, 8);
  ASSERT_EQ(w.infos.size(), 3u);
  // The LF is at offset 20, so block 0 reads on through blocks 1 and 2 to finish its line, and
  // "xy" starts at 21 in block 2.
  EXPECT_EQ(w.infos[0], (BlockLineInfo{0, 1, 0}));
  EXPECT_EQ(w.infos[1], (BlockLineInfo{-1, 0, -1}));
  EXPECT_TRUE(w.sent[1].empty());
  EXPECT_EQ(w.sent[0], (std::vector<Sent>{{"0123456789abcdefghij", false}}));
  EXPECT_EQ(w.sent[2], (std::vector<Sent>{{"xy", false}}));

  // Blocks that begin right after an LF and hold no LF still start a line.
  w = WalkAll("abcd\nefgh", 0, 5);
  // The LF is byte 4, the last of block 0; block 1 finds it just before its start at 5.
  EXPECT_EQ(w.infos[1], (BlockLineInfo{5, 1, 5}));
  w = WalkAll("abcd", 0, 8);
  EXPECT_EQ(w.infos[0], (BlockLineInfo{0, 1, 0}));

  // The byte-order mark is skipped, also when it fills the first block.
  w = WalkAll("\xEF\xBB\xBFz\n", 3, 2);
  // The mark covers offsets 0 to 2, so block 0 holds nothing else and the first line starts at 3,
  // the second byte of block 1.
  EXPECT_EQ(w.infos[0], (BlockLineInfo{-1, 0, -1}));
  EXPECT_EQ(w.infos[1], (BlockLineInfo{3, 1, 3}));
  EXPECT_EQ(w.sent[1], (std::vector<Sent>{{"z", false}}));
  w = WalkAll("\xEF\xBB\xBF", 3, 8);
  EXPECT_EQ(w.infos[0], BlockLineInfo{});

  // A CR before the LF travels with the line; the shape drops it later.
  w = WalkAll("a\r\nb\r\n", 0, 64);
  EXPECT_EQ(w.sent[0], (std::vector<Sent>{{"a\r", false}, {"b\r", false}}));
}

TEST(BlockLines, LongLines) {
  const std::string limit(BlockLines::kMaxLine, 'x');
  const std::string over(BlockLines::kMaxLine + 1, 'y');
  // Lines at and over the limit, crossing blocks, with CRs, and a last line
  // without an LF.
  std::string text = "s\n" + limit + "\r\n" + over + "\n" + over + "\r\n" + limit + "\nend\n" + over;
  // With blocks of 65,536 the first long line has 65,534 bytes in block 0, leaving room for 4
  // more: two of its bytes, the CR and the LF, which fill the buffer exactly.
  for (int32_t bs : {4096, 65'536, 100'000}) ExpectSameWalk(text, 0, bs);
  Walk w = WalkAll(limit + "\r\n", 0, 4096);
  EXPECT_EQ(w.sent[0], (std::vector<Sent>{{limit + "\r", false}}));
}

TEST(BlockLines, ShortSourceIsAnError) {
  // A source that claims more bytes than it delivers.
  class Lying final : public core::IByteSource {
   public:
    int64_t Length() const override { return 100; }
    int32_t Read(int64_t offset, std::span<std::byte> d) override {
      if (offset >= 50) return 0;
      size_t n = std::min<size_t>(d.size(), 50 - offset);
      std::fill_n(d.begin(), n, std::byte{'a'});
      return static_cast<int32_t>(n);
    }
  } source;
  BlockLines walker(source, 0, 32);
  // Block 0 needs bytes 0 to 31, all delivered. With no sink and no marks entry nothing beyond the
  // block is read.
  EXPECT_NO_THROW(walker.Visit(0, nullptr, {}));
  try {
    // Block 1 needs bytes 32 to 63 but gets only 18 before the source stops at 50.
    walker.Visit(1, nullptr, {});
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "tnkz: short read");
  }
}

TEST(BlockLines, MarksEntryHoldsBitsTailAndNextHead) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('A' + i % 26);
  core::MemoryByteSource source(text);
  const int32_t t = 256;
  BlockLines walker(source, 0, 100);
  for (int32_t b = 0; b < 3; ++b) {
    std::vector<uint8_t> entry(t + BlockMarks::kEntryExtra, 0);
    walker.Visit(b, nullptr, entry);
    std::vector<uint8_t> table(t, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The last block has nothing after it, so no trigram may reach past its end.
    size_t next = b < 2 ? 2 : 0;
    BlockMarks::Fill({bytes + 100 * b, 100}, {bytes + 100 * (b + 1), next}, table);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), entry.begin())) << b;
    // The 64 tail bytes of a 100-byte block begin at its byte 36.
    EXPECT_EQ(std::string(entry.begin() + t, entry.begin() + t + 64), text.substr(100 * b + 36, 64));
    std::string head(entry.begin() + t + 64, entry.end());
    // With no next block the head stays as the caller zeroed it.
    EXPECT_EQ(head, b < 2 ? text.substr(100 * (b + 1), 64) : std::string(64, '\0'));
  }
  // A block shorter than 64 bytes is right-aligned in the tail.
  core::MemoryByteSource small("hello");
  BlockLines small_walker(small, 0, 100);
  std::vector<uint8_t> entry(t + BlockMarks::kEntryExtra, 0);
  small_walker.Visit(0, nullptr, entry);
  EXPECT_EQ(std::string(entry.begin() + t, entry.begin() + t + 64), std::string(59, '\0') + "hello");
}

}  // namespace
}  // namespace tarnik::qor::skeleton
