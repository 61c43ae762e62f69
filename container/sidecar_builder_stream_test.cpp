/*
 * Builds .tnkz containers from streams of text and checks the result: the text read back, the
 * layout and line index, the metadata record and the names left in the directory. The text comes
 * either from real compressed or Shift-JIS files through their own sources, or from
 * MemoryTextSource, whose public fields a test sets before the build and inspects after it. Build
 * drives the source to its end, and ContainerText and ExpectLayoutOf then open the finished file
 * again by its path, so they belong after Build has returned. Some tests also pass a BlockFeed,
 * which a second thread reads during the build or which must report the failure of a refused one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "container/block_feed.h"
#include "container/compressed_byte_source.h"
#include "container/text/compressed_text_source.h"
#include "container/format/persisted_line_index.h"
#include "container/text/plain_file_text_source.h"
#include "container/text/sequential_text_source.h"
#include "container/sidecar_builder.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/format/tnkz_test_support.h"
#include "container/text/transcoding_text_source.h"
#include "core/compression/compression_test_support.h"
#include "core/text/text_encoding.h"
#include "runtime/errors.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;
namespace t = core::testing;
using core::CompressedKind;
using core::TextEncoding;

constexpr int32_t kBlock = 65'536;

// Sorted because a directory iterator gives names in no fixed order, and the tests compare the
// result with literal lists.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses EXPECT and an early return because the ASSERT macros work only in functions that return
// void. A null reader gives an empty string.
std::string ContainerText(const std::string& path) {
  auto reader = CompressedByteSource::TryOpen(path);
  EXPECT_NE(reader, nullptr) << path;
  if (!reader) return {};
  std::string out(static_cast<size_t>(reader->Length()), '\0');
  int64_t have = 0;
  // One Read may return fewer bytes than asked for, so the loop goes on from the position reached.
  // It stops on zero or a negative count; the rest of the string then stays zero bytes and the
  // caller's comparison fails, where looping on would hang the test.
  while (have < reader->Length()) {
    int32_t n = reader->Read(have, {reinterpret_cast<std::byte*>(out.data()) + have, out.size() - have});
    if (n <= 0) break;
    have += n;
  }
  return out;
}

// A text source over bytes in memory, with knobs for the cases a file cannot give.
class MemoryTextSource final : public ISequentialTextSource {
 public:
  explicit MemoryTextSource(std::string text) : text_(std::move(text)) {}
  // Copies the next part of the text and moves position_ by what it copied. At the end of the text
  // n is 0, which tells the builder that nothing follows.
  int32_t ReadBlock(std::span<std::byte> destination) override {
    // The hook runs before the copy and gets the zero-based number of the block about to be
    // delivered, so a token cancelled here is already set when that block reaches the builder.
    if (on_block) on_block(blocks_);
    size_t n = std::min(destination.size(), text_.size() - position_);
    // The ten bytes are held back, not lost: position_ moves by the smaller n and the next call
    // starts with them. A full block of 65536 comes out as 65526. The test for more than 10 keeps
    // n from reaching 0, which would look like the end of the text.
    if (blocks_ == short_block && n > 10) n -= 10;
    ++blocks_;
    std::memcpy(destination.data(), text_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  int64_t CompressedPosition() const override { return static_cast<int64_t>(position_); }
  int64_t CompressedLength() const override { return -1; }
  SidecarSource Source() const override {
    SidecarSource s;
    s.Kind = "pbf";
    s.Name = "memory.osm.pbf";
    return s;
  }
  // Without a value the builder falls back on the single record from Source(), and an empty list
  // counts the same way; a filled list replaces that record.
  std::optional<std::vector<SidecarSource>> AllSources() const override { return all; }
  std::optional<nlohmann::ordered_json> ExtraMetadata() const override { return extra; }
  bool NeedsWholeCrc() const override { return false; }
  // Accepts whatever it is given and keeps the length, so a test can see that the builder made
  // this last call and with what count.
  void VerifyComplete(int64_t written, uint32_t, const SuffixCrc&) override { verified_written = written; }

  std::function<void(int)> on_block;
  int short_block = -1;  // this block comes 10 bytes short
  std::optional<std::vector<SidecarSource>> all;
  std::optional<nlohmann::ordered_json> extra;
  // Starts at -1, a length no build can report, so that a call with 0 for an empty text can be
  // told from no call.
  int64_t verified_written = -1;

 private:
  std::string text_;
  // Both counters run on for the life of the object and nothing rewinds them, so a source serves
  // one build and the loops below create a new one for each round.
  size_t position_ = 0;
  int blocks_ = 0;
};

// The result is complete when this returns, in spite of the Async in the called name. Checkpoints
// are 256 lines apart, the same figure ExpectLayoutOf gives the reference; change one and the
// other must follow. The pattern is left unset, so a test that wants one calls the builder
// directly.
SidecarBuildResult Build(ISequentialTextSource& source, const std::string& out, const CancellationToken& token = {},
                         skeleton::BlockFeed* feed = nullptr, int32_t block_size = kBlock) {
  return SidecarBuilder::BuildFromStreamAsync(source, out, 256, block_size, token, std::nullopt, feed);
}

// The layout and line index of a built container against the reference writer.
void ExpectLayoutOf(const std::string& container, const std::string& text, int32_t bom) {
  auto layout = TnkzLayout::Read(container);
  // A failed ASSERT leaves this helper only; the calling test carries on with its next statement.
  ASSERT_TRUE(layout.has_value());
  auto ref = test_support::MakeReference(text, kBlock, 0, bom, 0, 256);
  // A container built from a stream records 0 as the modification time, whereas one built from a
  // file records the time of that file.
  EXPECT_EQ(layout->Mtime, 0);
  EXPECT_EQ(layout->SourceLength, static_cast<int64_t>(text.size()));
  EXPECT_EQ(layout->BomLength, bom);
  EXPECT_EQ(layout->Checkpoints, ref.checkpoints);
  EXPECT_EQ(layout->TotalLines, ref.total_lines);
  EXPECT_TRUE(PersistedLineIndex::TryLoad(container).has_value());
}

TEST(SidecarBuilderStream, CompressedInputsBecomeContainersOfTheirText) {
  const std::string dir = t::ScratchDir("stream");
  // Seven full blocks and 999 bytes, 459751 in all, so the count of 8 blocks below includes a
  // partly filled last one.
  const std::string text = t::SampleText(7 * kBlock + 999, 21);
  struct Case {
    CompressedKind kind;
    std::string name;
    std::string command;
    std::string record_kind;
    // Sends the same gzip command's output through the built-in decoder by switching the system
    // zlib off, so a.gz and b.gz cover both ways of reading one format.
    bool builtin_gzip;
  } cases[] = {
      {CompressedKind::Gzip, "a.gz", "gzip -1 -c", "gz", false},
      {CompressedKind::Gzip, "b.gz", "gzip -1 -c", "gz", true},
      {CompressedKind::Bzip2, "a.bz2", "bzip2 -c", "bz2", false},
      {CompressedKind::Xz, "a.xz", "xz -1 -c", "xz", false},
      {CompressedKind::Zstd, "a.zst", "zstd -q -c", "zst", false},
      {CompressedKind::Lz4, "a.lz4", "lz4 -q -c", "lz4", false},
      {CompressedKind::Brotli, "a.br", "brotli -q 4 -c", "br", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = dir + "/" + c.name + ".in";
    t::WriteFile(plain, text);
    const std::string path = dir + "/" + c.name;
    // The compressed file comes from the command line tool itself, not from this program's own
    // code. If the command fails, the assertion ends the whole test and the later cases do not
    // run.
    ASSERT_TRUE(t::Shell(c.command + " < '" + plain + "' > '" + path + "'"));
    const core::CodecLibraries libraries{.System = true, .SystemZlib = !c.builtin_gzip};
    auto source = CompressedTextSource::Open(path, c.kind, 0, libraries);
    const std::string out = path + ".tnkz";
    SidecarBuildResult result = Build(*source, out);
    source->Dispose();
    EXPECT_EQ(result.SourceLength, static_cast<int64_t>(text.size()));
    EXPECT_EQ(result.BlockCount, 8);
    EXPECT_EQ(ContainerText(out), text);
    ExpectLayoutOf(out, text, 0);
    auto metadata = SidecarMetadata::Read(out);
    ASSERT_TRUE(metadata.has_value());
    ASSERT_EQ(metadata->Sources().size(), 1u);
    const SidecarSource& record = metadata->Sources()[0];
    EXPECT_EQ(record.Kind, c.record_kind);
    EXPECT_EQ(record.Name, c.name);
    // CompressedLength is the size of the file on disk, while the expanded and logical lengths
    // count text. With one source the logical range starts at 0 and covers the whole text.
    EXPECT_EQ(record.CompressedLength, static_cast<int64_t>(fs::file_size(path)));
    EXPECT_EQ(record.ExpandedLength, static_cast<int64_t>(text.size()));
    EXPECT_EQ(record.LogicalOffset, 0);
    EXPECT_EQ(record.LogicalLength, static_cast<int64_t>(text.size()));
    EXPECT_EQ(metadata->CreatedBy(), "TarnikQor");
    // The key has to be present and hold null when the source has no extra metadata. Looking it up
    // with operator[] alone could not tell a null value from an absent key.
    EXPECT_TRUE(metadata->Root().contains("pbf"));
    EXPECT_TRUE(metadata->Root()["pbf"].is_null());
  }
}

// Concatenated members on the built-in decoder: the last trailer describes
// only the last member, whose share is read back from the container being
// built; a damaged trailer fails the build and leaves nothing behind.
TEST(SidecarBuilderStream, GzipTrailersAreVerifiedAndAMismatchLeavesNothing) {
  const std::string dir = t::ScratchDir("members");
  const core::CodecLibraries builtin{.System = true, .SystemZlib = false};
  // The first member ends 300000 bytes in, which is 37856 bytes into the fifth block, so the two
  // members share a block and neither starts nor ends with it.
  const std::string one = t::SampleText(300'000, 1), two = t::SampleText(150'000, 2);
  t::WriteFile(dir + "/one", one);
  t::WriteFile(dir + "/two", two);
  const std::string path = dir + "/m.gz";
  ASSERT_TRUE(t::Shell("gzip -c '" + dir + "/one' > '" + path + "' && gzip -c '" + dir + "/two' >> '" + path + "'"));
  {
    auto source = CompressedTextSource::Open(path, CompressedKind::Gzip, 0, builtin);
    // A precondition of the case: this source asks for the checksum of the whole text, which
    // MemoryTextSource declines. If it stopped asking, the test would no longer cover that path.
    ASSERT_TRUE(source->NeedsWholeCrc());
    Build(*source, path + ".tnkz");
    EXPECT_EQ(ContainerText(path + ".tnkz"), one + two);
  }
  // The good container has to go first, or the search at the end would find it and blame the
  // failed build.
  fs::remove(path + ".tnkz");
  std::string bytes = t::ReadFile(path);
  // A gzip member ends in eight bytes, four of CRC-32 and four of length. The seventh byte from
  // the end is the second CRC byte, so the data still decompresses and the length still agrees;
  // just the checksum is wrong.
  bytes[bytes.size() - 7] ^= 0x10;
  t::WriteFile(path, bytes);
  auto source = CompressedTextSource::Open(path, CompressedKind::Gzip, 0, builtin);
  EXPECT_THROW(Build(*source, path + ".tnkz"), InvalidDataError);
  for (const auto& name : FilesIn(dir)) EXPECT_EQ(name.find(".tnkz"), std::string::npos) << name;
}

TEST(SidecarBuilderStream, TranscodedInputRecordsItsEncoding) {
  const std::string dir = t::ScratchDir("sjis");
  std::string utf8;
  // Each line ends in CR LF and mixes ASCII with two-byte characters, so the byte counts of the
  // Shift-JIS file and of the UTF-8 text differ.
  for (int i = 0; i < 4000; ++i) utf8 += "行 " + std::to_string(i) + " 接続エラーが発生しました\r\n";
  const std::string raw = TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(utf8);
  const std::string path = dir + "/s.log";
  t::WriteFile(path, raw);
  // No encoding is passed in, so the shift_jis in the record has to be worked out from the bytes
  // of the file.
  auto source = TranscodingTextSource::Wrap(std::make_unique<PlainFileTextSource>(path));
  SidecarBuildResult result = Build(*source, path + ".tnkz");
  std::string expected;
  // The container holds UTF-8 with bare LF. That the input had CR LF survives in the record's
  // Newline field alone, so the expected text drops each CR.
  for (char ch : utf8)
    if (ch != '\r') expected += ch;
  EXPECT_EQ(ContainerText(path + ".tnkz"), expected);
  EXPECT_EQ(result.TotalLines, 4000);
  ExpectLayoutOf(path + ".tnkz", expected, 0);
  auto record = SidecarMetadata::Read(path + ".tnkz")->PrimarySource();
  ASSERT_TRUE(record && record->Encoding);
  EXPECT_EQ(record->Kind, "plain");
  EXPECT_EQ(record->Encoding->Name, "shift_jis");
  // Two lengths that are easy to mix up: OriginalLength counts the Shift-JIS bytes with their CRs,
  // ExpandedLength further down counts the converted text.
  EXPECT_EQ(record->Encoding->OriginalLength, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(record->Encoding->Newline, "crlf");
  EXPECT_EQ(record->ExpandedLength, static_cast<int64_t>(expected.size()));
}

TEST(SidecarBuilderStream, EmptyTextsMarksAndRecords) {
  const std::string dir = t::ScratchDir("edges");
  {
    MemoryTextSource empty("");
    SidecarBuildResult r = Build(empty, dir + "/empty.tnkz");
    // In order: source length, lines, checkpoints, blocks, compressed length. Even an empty text
    // has one checkpoint, and the 72 bytes are the header, with no frame after it.
    EXPECT_EQ(r, (SidecarBuildResult{0, 0, 1, 0, 72}));
    auto layout = TnkzLayout::Read(dir + "/empty.tnkz");
    ASSERT_TRUE(layout.has_value());
    // The offset table has one entry more than there are blocks, the end of the last frame. With
    // no blocks that entry is the end of the header.
    EXPECT_EQ(layout->Offsets, std::vector<int64_t>{72});
    EXPECT_EQ(layout->Checkpoints, std::vector<int64_t>{0});
    EXPECT_EQ(empty.verified_written, 0);
    auto record = SidecarMetadata::Read(dir + "/empty.tnkz")->PrimarySource();
    EXPECT_EQ(record->ExpandedLength, 0);
    EXPECT_EQ(record->LogicalLength, 0);
  }
  {
    // The literal is split after the mark because a hex escape takes in as many hex digits as
    // follow it, and the f of first is one.
    const std::string text = "\xEF\xBB\xBF" "first\nsecond\n";
    MemoryTextSource marked(text);
    marked.all = std::vector<SidecarSource>{};  // present but empty: the single record is used
    marked.extra = nlohmann::ordered_json{{"bbox", {1, 2}}};
    Build(marked, dir + "/bom.tnkz");
    auto layout = TnkzLayout::Read(dir + "/bom.tnkz");
    EXPECT_EQ(layout->BomLength, 3);
    // The first line starts behind the three bytes of the mark, so the first checkpoint is 3 and
    // not 0.
    EXPECT_EQ(layout->Checkpoints, std::vector<int64_t>{3});
    EXPECT_EQ(layout->TotalLines, 2);
    auto metadata = SidecarMetadata::Read(dir + "/bom.tnkz");
    ASSERT_EQ(metadata->Sources().size(), 1u);
    EXPECT_EQ(metadata->Sources()[0].Name, "memory.osm.pbf");
    EXPECT_EQ(metadata->Root()["pbf"]["bbox"][1], 2);
  }
  {
    MemoryTextSource joined("a\nb\n");
    SidecarSource p1, p2;
    p1.Kind = p2.Kind = "plain";
    p1.Name = "1.log";
    p2.Name = "2.log";
    joined.all = std::vector<SidecarSource>{p1, p2};
    // Called directly because Build cannot pass a pattern. With two records in the list both are
    // written in their order and the record from Source() is not used.
    SidecarBuilder::BuildFromStreamAsync(joined, dir + "/zq-x.tnkz", 256, kBlock, {}, std::string("*.log"));
    auto metadata = SidecarMetadata::Read(dir + "/zq-x.tnkz");
    ASSERT_EQ(metadata->Sources().size(), 2u);
    EXPECT_EQ(metadata->Sources()[1].Name, "2.log");
    EXPECT_EQ(metadata->Pattern(), "*.log");
  }
  {
    MemoryTextSource wide(TextEncoding::ForCodePage(core::CodePage::Utf32Le).Encode("\uFEFFwide\n"));
    skeleton::BlockFeed feed(kBlock, 0);
    try {
      Build(wide, dir + "/w.txt.tnkz", {}, &feed);
      FAIL() << "UTF-32 accepted";
    } catch (const UnsupportedError& e) {
      // The refusal names the container being written, where a build from a file names its source
      // file.
      EXPECT_NE(std::string(e.what()).find("first): w.txt.tnkz / "), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir + "/w.txt.tnkz"));
    // Refused before the first block: a collector waiting on the feed still learns it.
    EXPECT_THROW(feed.Next(10, {}), CancelledError);
  }
  MemoryTextSource odd("x");
  // 65537 is one more than a valid size and not a multiple of four, as block sizes must be. The
  // refusal comes before any file exists.
  EXPECT_THROW(Build(odd, dir + "/odd.tnkz", {}, nullptr, 65'537), ArgumentOutOfRangeError);
  // Looks over the whole directory at once, after three finished and two refused builds, for
  // temporary files that any of them left.
  for (const auto& name : FilesIn(dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A source that fills a block only partly and then goes on would shift every
// later byte against the block a reader looks in: the build is refused, as
// the block feed refuses it, and leaves nothing behind.
TEST(SidecarBuilderStream, AShortBlockThatIsNotTheLastIsRefused) {
  const std::string dir = t::ScratchDir("short");
  const std::string text = t::SampleText(4 * kBlock + 100, 3);
  // Covers the first block and one in the middle. The text also ends in a block of 100 bytes,
  // which is allowed: a short block is an error only if more text follows it.
  for (int short_block : {0, 2}) {
    MemoryTextSource source(text);
    source.short_block = short_block;
    skeleton::BlockFeed feed(kBlock, 0);
    try {
      Build(source, dir + "/short.tnkz", {}, &feed);
      ADD_FAILURE() << "built with short block " << short_block;
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(std::string(e.what()), "block sizes do not match: block " + std::to_string(short_block) +
                                           " of the text holds 65526 bytes, fewer than the block size 65536, "
                                           "and is not the last");
    }
    // The failure has to reach the feed too, or a collector waiting there would wait for blocks
    // that no longer come.
    EXPECT_THROW(feed.Next(1000, {}), CancelledError);
    EXPECT_TRUE(FilesIn(dir).empty());
  }
}

// Every block passes through the feed in order before it completes; a
// cancelled build fails the feed so a waiting collector stops.
TEST(SidecarBuilderStream, FeedsBlocksInOrderAndFailsTheFeedOnCancellation) {
  const std::string dir = t::ScratchDir("feed");
  const std::string text = t::SampleText(40 * kBlock + 5, 8);
  {
    MemoryTextSource source(text);
    skeleton::BlockFeed feed(kBlock, 0);
    std::string seen;
    // The collector needs its own thread, because Build keeps this one busy until the container is
    // finished.
    std::thread collector([&] {
      for (int32_t b : feed.Blocks(std::numeric_limits<int32_t>::max(), {})) {
        std::string block(kBlock, '\0');
        // The block number is widened before the multiplication: in 32 bits, block 32768 times
        // 65536 would already overflow. The last of the 41 blocks holds 5 bytes, so n and not
        // kBlock says how much to append.
        int32_t n = feed.Read(static_cast<int64_t>(b) * kBlock, {reinterpret_cast<std::byte*>(block.data()), block.size()});
        seen.append(block.data(), static_cast<size_t>(n));
        feed.Done(b);
      }
    });
    Build(source, dir + "/fed.tnkz", {}, &feed);
    // The join must come before seen is read; the collector writes it without a lock, and the join
    // is what makes its writes visible here.
    collector.join();
    EXPECT_EQ(seen, text);
    EXPECT_EQ(feed.Length(), static_cast<int64_t>(text.size()));
  }
  {
    MemoryTextSource source(text);
    CancellationSource cancel;
    source.on_block = [&](int block) {
      // Cancels on the sixth of 41 blocks, with some blocks already handed over and many still to
      // come.
      if (block == 5) cancel.Cancel();
    };
    skeleton::BlockFeed feed(kBlock, 0);
    std::string stopped;
    std::thread collector([&] {
      // Caught inside the thread, since an exception that leaves a thread's function ends the
      // process. The text is kept for the check after the join.
      try {
        for (int32_t b : feed.Blocks(std::numeric_limits<int32_t>::max(), {})) feed.Done(b);
      } catch (const CancelledError& e) {
        stopped = e.what();
      }
    });
    EXPECT_THROW(Build(source, dir + "/cancelled.tnkz", cancel.Token(), &feed), CancelledError);
    // This returns only if the cancelled build has failed the feed; otherwise the collector would
    // stay in its loop and the test would hang.
    collector.join();
    EXPECT_EQ(stopped, "the .tnkz build stopped");
  }
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"fed.tnkz"});
}

// Under a limit on threads a build runs on the threads it can start, down
// to none of its own: the container is the same.
TEST(SidecarBuilderStream, BuildsTheSameContainerOnTheThreadsItCanStart) {
  const std::string dir = t::ScratchDir("refused");
  // Thirteen blocks, the last of 77 bytes, so there is work for several threads when they can be
  // had.
  const std::string text = t::SampleText(12 * kBlock + 77, 8);
  for (const int allowed : {0, 1, 2}) {
    SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
    const std::string out = dir + "/refused-" + std::to_string(allowed) + ".tnkz";
    MemoryTextSource source(text);
    {
      // The limit lasts as long as this object, so the inner scope ends it after the build and the
      // checks below run without it.
      testing::RefusedThreads refused(allowed);
      Build(source, out);
    }
    EXPECT_EQ(source.verified_written, static_cast<int64_t>(text.size()));
    EXPECT_EQ(ContainerText(out), text);
    // The three containers are not compared with each other; each must match the same text and
    // reference layout.
    ExpectLayoutOf(out, text, 0);
  }
}

}  // namespace
}  // namespace tarnik::qor
