/*
 * Builds containers from files on disk and checks them against a reference writer, then covers the
 * builder's helpers, refusals, cancellation and what readers do with damaged or outdated
 * containers. Most tests write a small source file, call Build and open the container that appears
 * beside it as the source name plus .tnkz. ExpectMatchesReference is the central check: it
 * compares the header and tail byte for byte but the frames by their content. The tests of refused
 * builds list the source's directory afterwards or look for the container, as nothing may be left
 * there. The helpers, such as CountLines and SeparatorFromBom, are also called on their own with
 * values small enough to follow by hand.
 */
#include "container/sidecar_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "container/compressed_byte_source.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_files.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/format/tnkz_test_support.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/memory_starvation_test_support.h"
#include "runtime/system_info.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;
using core::NewlineStyle;
using core::test_files::MakeTempDir;
using core::test_files::ReadFile;
using core::test_files::WriteFile;
using core::test_files::WriteTempFile;
using test_support::LogText;
using test_support::MakeReference;

// The span points into the caller's string and owns nothing, so that string has to outlive each
// use of it.
std::span<const std::byte> Bytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The parameters are in another order than BuildAsync's, with the block size right after the
// source. The unset output path puts the container beside the source, and a null encoding leaves
// the builder to judge by the byte order mark.
SidecarBuildResult Build(const std::string& source, int32_t block_size, int32_t block_lines = 256,
                         NewlineStyle newline = NewlineStyle::Lf, int32_t bom = 0,
                         const core::TextEncoding* encoding = nullptr) {
  return SidecarBuilder::BuildAsync(source, bom, newline, block_lines, std::nullopt, block_size, {}, encoding);
}

// Checks a built container against the reference layout: header, tables and
// tail byte for byte, frames by their decompressed content.
void ExpectMatchesReference(const std::string& container, const std::string& text, int32_t block_size,
                            int64_t mtime, int32_t bom, int32_t newline, int32_t block_lines, char sep = '\n') {
  std::string built = ReadFile(container);
  auto ref = MakeReference(text, block_size, mtime, bom, newline, block_lines, sep);
  auto layout = TnkzLayout::Read(container);
  ASSERT_TRUE(layout.has_value());
  // The offset table has one entry more than there are blocks. That extra entry closes the last
  // frame, so the loop below can use i + 1 for every block.
  ASSERT_EQ(layout->BlockCount, static_cast<int32_t>(ref.offsets.size()) - 1);
  // Frames: each decompresses to its block.
  ZSTD_DCtx* d = ZSTD_createDCtx();
  for (int32_t i = 0; i < layout->BlockCount; ++i) {
    std::string frame = built.substr(layout->Offsets[i], layout->Offsets[i + 1] - layout->Offsets[i]);
    // The checksum covers the compressed frame, not the text, so damage can be found without
    // decompressing anything.
    EXPECT_EQ(layout->Checksums[i], Xxh3(frame));
    // The buffer is exactly one block long, so a frame that expands to more makes zstd report an
    // error.
    std::string out(block_size, '\0');
    size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(n));
    out.resize(n);
    // For the last block substr stops at the end of the text, so a partly filled block needs no
    // case of its own.
    EXPECT_EQ(out, text.substr(static_cast<size_t>(i) * block_size, block_size)) << "block " << i;
  }
  ZSTD_freeDCtx(d);
  // Header: the reference header with this container's positions.
  int64_t offsets_pos = layout->Offsets.back();
  // After the frames come n + 1 offsets and n checksums of 8 bytes each, 16n + 8 bytes together.
  // With 3 blocks that is 32 + 24 = 56 bytes before the tail.
  int64_t tail_pos = offsets_pos + 16 * static_cast<int64_t>(layout->BlockCount) + 8;
  std::string header = ref.bytes.substr(0, 72);
  // The three positions depend on how small the frames came out, which the reference need not
  // share. They are replaced by this container's values, and the other header bytes must then be
  // equal as they stand.
  le::Write<int64_t>(header.data() + 40, offsets_pos);
  le::Write<int64_t>(header.data() + 48, offsets_pos + 8 * (layout->BlockCount + 1));
  le::Write<int64_t>(header.data() + 56, tail_pos);
  EXPECT_EQ(built.substr(0, 72), header);
  // Tail: identical bytes, followed by the metadata record.
  std::string ref_tail = ref.bytes.substr(static_cast<size_t>(ref.tail_pos));
  EXPECT_EQ(built.substr(static_cast<size_t>(tail_pos), ref_tail.size()), ref_tail);
  int64_t meta_at = tail_pos + static_cast<int64_t>(ref_tail.size());
  // The file ends in a 16-byte footer: the position of the metadata record, then the marker
  // TNKZMETA. A reader starts from the end, so the record has to begin right where the tail stops.
  EXPECT_EQ(le::I64(built.data() + built.size() - 16), meta_at);
  EXPECT_EQ(built.substr(built.size() - 8), "TNKZMETA");
}

TEST(SidecarBuilderTest, LayoutMatchesTheFormatForTypicalTexts) {
  struct Case {
    const char* what;
    std::string text;
    int32_t block_size;
    // The number of lines between checkpoints. With 1, the text first LF second has a second
    // checkpoint at 6; with 2, the CR LF text has one at 7, after its second line.
    int32_t block_lines;
    NewlineStyle newline;
  } cases[] = {
      {"empty", "", 1024, 256, NewlineStyle::Lf},
      {"one line", "only line\n", 1024, 256, NewlineStyle::Lf},
      {"no final newline", "first\nsecond", 8, 1, NewlineStyle::Lf},
      {"crlf", "a\r\nbb\r\nccc\r\n", 4, 2, NewlineStyle::CrLf},
      {"1000 lines", LogText(1000), 4096, 16, NewlineStyle::Lf},
      {"a single LF", "\n", 4, 1, NewlineStyle::Lf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = WriteTempFile(c.text, "s.log");
    auto result = Build(source, c.block_size, c.block_lines, c.newline);
    // The header stores the source's modification time, so the reference has to be made with the
    // time of this very file.
    SidecarSourceKey key = SidecarFiles::SourceKey(source);
    ExpectMatchesReference(source + ".tnkz", c.text, c.block_size, key.Time, 0, static_cast<int32_t>(c.newline),
                           c.block_lines);
    // This second reference serves for counts alone, so its time, mark and newline arguments can
    // be 0. The default LF separator also suits the CR LF case, where lines are counted by their
    // LF.
    auto ref = MakeReference(c.text, c.block_size, 0, 0, 0, c.block_lines);
    EXPECT_EQ(result.SourceLength, static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(result.TotalLines, ref.total_lines);
    EXPECT_EQ(result.CheckpointCount, static_cast<int32_t>(ref.checkpoints.size()));
    EXPECT_EQ(result.BlockCount, static_cast<int32_t>(ref.offsets.size()) - 1);
    // The compressed length is the end of the last frame: it includes the header but not the
    // tables, the tail or the metadata.
    EXPECT_EQ(result.CompressedLength, TnkzLayout::Read(source + ".tnkz")->Offsets.back());
    EXPECT_TRUE(PersistedLineIndex::TryLoad(source + ".tnkz", source).has_value());
  }
}

TEST(SidecarBuilderTest, EmptyFileGivesTheEmptyLayout) {
  std::string source = WriteTempFile("", "e.log");
  auto result = Build(source, 262144);
  EXPECT_EQ(result, (SidecarBuildResult{0, 0, 1, 0, 72}));
  std::string built = ReadFile(source + ".tnkz");
  // With no frames the offset table starts right after the 72-byte header. It has one 8-byte
  // entry, so the checksums would start at 80, and as there are none the tail starts at 80 too.
  EXPECT_EQ(le::I64(built.data() + 40), 72);
  EXPECT_EQ(le::I64(built.data() + 48), 80);
  EXPECT_EQ(le::I64(built.data() + 56), 80);
  EXPECT_EQ(result.ToString(),
            "SidecarBuildResult { SourceLength = 0, TotalLines = 0, CheckpointCount = 1, BlockCount = 0, "
            "CompressedLength = 72 }");
}

TEST(SidecarBuilderTest, BlockBoundaries) {
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    // The 200 lines must come to at least 4097 bytes; with less, substr would return a shorter
    // text and the boundary would not be tested.
    std::string text = LogText(200).substr(0, size);
    std::string source = WriteTempFile(text, "b.log");
    auto result = Build(source, 4096);
    // A text that fills its block exactly gets no empty block after it, while a single byte more
    // gets a block of its own. In that case the read below crosses from one block into the next.
    EXPECT_EQ(result.BlockCount, size == 4096 ? 1 : 2);
    auto reader = CompressedByteSource::TryOpen(source + ".tnkz", source);
    ASSERT_TRUE(reader);
    std::string back(size, '\0');
    EXPECT_EQ(reader->Read(0, {reinterpret_cast<std::byte*>(back.data()), back.size()}), static_cast<int32_t>(size));
    EXPECT_EQ(back, text);
  }
}

// Checkpoints and line counts against a naive walk over random texts, block
// sizes and checkpoint intervals, for LF and CR separators.
TEST(SidecarBuilderTest, LineCountingMatchesANaiveWalk) {
  // A fixed seed makes the texts and sizes the same in every run, so a failing round can be
  // repeated by its number.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    char sep = round % 3 == 2 ? '\r' : '\n';
    std::string text;
    int len = static_cast<int>(rng() % 3000);
    // About one character in six is the separator and the others are lower-case letters, so the
    // text contains no second kind of line end. A length of 0 is possible.
    for (int i = 0; i < len; ++i) text += rng() % 6 == 0 ? sep : static_cast<char>('a' + rng() % 26);
    // From 4 to 800 in steps of four, as block sizes have to be multiples of four. Together with 1
    // to 9 lines per checkpoint this puts checkpoints at many places within and at the edges of
    // blocks.
    int32_t block = 4 * static_cast<int32_t>(1 + rng() % 200);
    int32_t lines = static_cast<int32_t>(1 + rng() % 9);
    NewlineStyle style = sep == '\r' ? NewlineStyle::Cr : NewlineStyle::Lf;
    std::string source = WriteTempFile(text, "n.log");
    Build(source, block, lines, style);
    SCOPED_TRACE(round);
    ExpectMatchesReference(source + ".tnkz", text, block, SidecarFiles::SourceKey(source).Time, 0,
                           static_cast<int32_t>(style), lines, sep);
  }
}

TEST(SidecarBuilderTest, CountLinesCarriesAcrossBlocks) {
  // The 8-byte text a LF b LF c LF d LF in blocks of 3, 3 and 2 bytes.
  std::string text = "a\nb\nc\nd\n";
  // The caller puts in the start of the first line; CountLines appends only the later checkpoints.
  std::vector<int64_t> checkpoints{0};
  // Carried from call to call, like the line count: it tells whether the text so far ends in a
  // separator, and so whether an unfinished last line has still to be counted.
  bool ends = false;
  int64_t lines = 0;
  core::LineSeparator lf;
  // The offset turns places within a block into places in the whole text. The first block has one
  // LF. The second, LF c LF, brings the count to 2 at byte 3, giving checkpoint 4, and then to 3.
  // The third reaches 4 at byte 7, giving checkpoint 8.
  for (auto [off, len] : {std::pair{0, 3}, std::pair{3, 3}, std::pair{6, 2}})
    lines = SidecarBuilder::CountLines(Bytes(text).subspan(off, len), off, 0, lf, 2, lines, checkpoints, ends);
  EXPECT_EQ(lines, 4);
  EXPECT_EQ(checkpoints, (std::vector<int64_t>{0, 4, 8}));
  EXPECT_TRUE(ends);
  // A checkpoint line that ends exactly at the end of a block.
  checkpoints = {0};
  // The second LF is the last byte of this block, and checkpoint 4 is recorded at once although
  // the line it points to starts in the next block.
  lines = SidecarBuilder::CountLines(Bytes(text).first(4), 0, 0, lf, 2, 0, checkpoints, ends);
  EXPECT_EQ(checkpoints, (std::vector<int64_t>{0, 4}));
  // With no byte to look at, the flag has to keep its value. Resetting it would make the builder
  // count an unfinished line that is not there.
  lines = SidecarBuilder::CountLines(Bytes(text).subspan(4, 0), 4, 0, lf, 2, lines, checkpoints, ends);
  EXPECT_TRUE(ends) << "an empty block changes nothing";
  // 5-byte text without a final separator.
  std::string source = WriteTempFile("a\nb\nc", "c.log");
  // The second block is just the letter c. Two separators and the unfinished line make 3 lines,
  // but an unfinished line adds no checkpoint.
  auto r = Build(source, 4, 2);
  EXPECT_EQ(r.TotalLines, 3);
  EXPECT_EQ(TnkzLayout::Read(source + ".tnkz")->Checkpoints, (std::vector<int64_t>{0, 4}));
}

TEST(SidecarBuilderTest, Utf16TextGetsWideSeparators) {
  // FF FE, then "ab\n" "c\n" "d" in UTF-16LE; a 0x0A byte inside a unit must not count.
  std::string text("\xFF\xFE" "a\x00" "b\x00" "\n\x00" "\x0A\x01" "\n\x00" "d\x00", 14);
  std::string source = WriteTempFile(text, "w.log");
  // The real separators are the units at 6 and 10, so lines start at 2, 8 and 12. The unit at 8
  // also begins with 0x0A but its second byte is 1; counting it would add a line starting at 10.
  auto r = Build(source, 4, 1, NewlineStyle::Lf, 2);
  EXPECT_EQ(r.TotalLines, 3);
  EXPECT_EQ(TnkzLayout::Read(source + ".tnkz")->Checkpoints, (std::vector<int64_t>{2, 8, 12}));
  // The same with the encoding given instead of read from the mark.
  auto r2 = Build(source, 8, 1, NewlineStyle::Lf, 2, &core::TextEncoding::ForCodePage(core::CodePage::Utf16Le));
  EXPECT_EQ(r2.TotalLines, 3);
  // In little-endian UTF-16 the 0x0A comes first in its two-byte unit, hence byte 0.
  auto sep = SidecarBuilder::SeparatorFromBom(Bytes(text), 2, NewlineStyle::Lf);
  EXPECT_EQ(sep.UnitSize, 2);
  EXPECT_EQ(sep.ByteInUnit, 0);
}

TEST(SidecarBuilderTest, SeparatorFromBomTable) {
  struct Case {
    std::string head;
    int32_t bom;
    NewlineStyle newline;
    // Separator byte, unit size, and the place of that byte in the unit. Big-endian text has it
    // last, so CR in UTF-32 gives 13, 4, 3. CR LF looks for its LF, 10. With a mark length of 0,
    // or a head shorter than the stated mark, single bytes are assumed.
    core::LineSeparator expected;
  } cases[] = {
      {"\xFF\xFE", 2, NewlineStyle::Lf, {10, 2, 0}},
      {"\xFE\xFF", 2, NewlineStyle::CrLf, {10, 2, 1}},
      {std::string("\xFF\xFE\x00\x00", 4), 4, NewlineStyle::Lf, {10, 4, 0}},
      {std::string("\x00\x00\xFE\xFF", 4), 4, NewlineStyle::Cr, {13, 4, 3}},
      {"\xEF\xBB\xBF", 3, NewlineStyle::Lf, {10, 1, 0}},
      {"\xFF\xFE", 0, NewlineStyle::Lf, {10, 1, 0}},
      {"\xFF", 2, NewlineStyle::Lf, {10, 1, 0}},
      {"abc", 0, NewlineStyle::Cr, {13, 1, 0}},
      {"abc", 0, NewlineStyle::CrLf, {10, 1, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SidecarBuilder::SeparatorFromBom(Bytes(c.head), c.bom, c.newline), c.expected) << c.expected.ToString();
}

// Under an address-space limit the writers' queues hold no more blocks than
// a sixty-fourth of the room the limit leaves, and at least two: how full
// they run is up to timing, which must not decide whether a run fits.
TEST(SidecarBuilderTest, QueuesShrinkWithTheRoomALimitLeaves) {
  if (!tarnik::testing::kStarvingWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  constexpr int64_t MiB = int64_t{1} << 20;
  struct Case {
    int64_t room;
    size_t capacity;
    int32_t block_size;
    // The numbers follow from room / 128 / block size, rounded down and kept between 2 and the
    // capacity. 100 MiB with blocks of 256 KiB gives 3.125, so 3; 20 MiB gives 0.625, raised to 2;
    // 1024 MiB gives 32, cut to a capacity of 16.
    int64_t want;
  } cases[] = {
      {100 * MiB, 16, 262'144, 3},  {20 * MiB, 16, 262'144, 2},    {1024 * MiB, 16, 262'144, 16},
      {1024 * MiB, 32, 262'144, 32}, {1024 * MiB, 32, 4 << 20, 2}, {4096 * MiB, 32, 4 << 20, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnik::testing::AskWithRoom(
                  c.room, [&c] { return static_cast<int64_t>(SidecarBuilder::QueueCapacity(c.capacity, c.block_size)); }),
              c.want)
        << c.room << " " << c.capacity << " " << c.block_size;
  }
  // Checked only where this process is not itself under such a limit, since one set from outside
  // would rightly make the queue shorter.
  if (!MappingLimitBinds()) {
    EXPECT_EQ(SidecarBuilder::QueueCapacity(SidecarBuilder::kRawQueue, 262'144), SidecarBuilder::kRawQueue);
  }
}

TEST(SidecarBuilderTest, SettingsAndArgumentRules) {
  // The setting takes powers of two from 65536 to 16777216, with spaces around them allowed.
  // 100000 is in that range but no power of two. Whatever is not accepted falls back to 262144
  // without an error, as a null pointer does.
  struct EnvCase {
    const char* value;
    int32_t expected;
  } env[] = {{"65536", 65536}, {" 131072 ", 131072}, {"16777216", 16777216}, {"100000", 262144},
             {"32768", 262144}, {"33554432", 262144}, {"abc", 262144}, {"", 262144}, {"-65536", 262144}};
  for (const auto& e : env) EXPECT_EQ(SidecarBuilder::ParseNewBlockSize(e.value), e.expected) << e.value;
  EXPECT_EQ(SidecarBuilder::ParseNewBlockSize(nullptr), 262144);
  EXPECT_EQ(SidecarBuilder::ResolveBlockSize(131072), 131072);
  EXPECT_EQ(SidecarBuilder::ResolveBlockSize(262144), 262144);
  // An argument, unlike the setting, is refused with an exception. 0 and -4 are not positive, 6
  // and 262145 are not multiples of four, and the last two are above 16777216. Small sizes such as
  // 4 are allowed here, and many tests rely on that.
  for (int32_t bad : {0, -4, 6, 262145, 16'777'216 + 4, 33'554'432}) {
    try {
      SidecarBuilder::ResolveBlockSize(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "blockSize");
    }
  }
  std::string source = WriteTempFile("x\n", "a.log");
  try {
    // The block size of 4 is valid, so the zero lines per checkpoint are what gets refused, and
    // the name in the exception has to say so.
    Build(source, 4, 0);
    ADD_FAILURE();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "blockLines");
  }
  EXPECT_FALSE(fs::exists(source + ".tnkz"));
  // Up to four processors each one gets a worker; above that two are left free, so 5 gives 3,
  // fewer than 4 does. A count of 0 still gives one worker.
  for (auto [p, w] : {std::pair{0, 1}, {1, 1}, {2, 2}, {4, 4}, {5, 3}, {8, 6}, {12, 10}})
    EXPECT_EQ(SidecarBuilder::CompressWorkersFor(p), w) << p;
  EXPECT_EQ(std::string(SidecarBuilder::kUnsetVersion), "0.0.0");
}

TEST(SidecarBuilderTest, MetadataAndOldIndexFile) {
  std::string text = LogText(50);
  std::string source = WriteTempFile(text, "m.log");
  // The old index lies beside the source while the container goes to another name. The build must
  // remove it all the same, as the exact file list at the end confirms.
  WriteFile(source + ".tnkidx", "old index");
  std::string out = fs::path(source).parent_path() / "elsewhere.tnkz";
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 256, out, 4096, {}, nullptr, true, "9.8.7");
  EXPECT_FALSE(fs::exists(source + ".tnkidx"));
  EXPECT_FALSE(fs::exists(source + ".tnkz"));
  auto meta = SidecarMetadata::Read(out);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->AppVersion(), "9.8.7");
  EXPECT_EQ(meta->CreatedBy(), "TarnikQor");
  auto s = meta->PrimarySource();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, "plain");
  EXPECT_EQ(s->Name, "m.log");
  // A plain source is not compressed, so its compressed length is simply the size of the file,
  // equal to the expanded and logical lengths.
  EXPECT_EQ(s->CompressedLength, static_cast<int64_t>(text.size()));
  EXPECT_EQ(s->ExpandedLength, static_cast<int64_t>(text.size()));
  EXPECT_EQ(s->LogicalLength, static_cast<int64_t>(text.size()));
  EXPECT_EQ(s->LogicalOffset, 0);
  EXPECT_EQ(FilesIn(fs::path(source).parent_path()), (std::vector<std::string>{"elsewhere.tnkz", "m.log"}));
}

TEST(SidecarBuilderTest, Utf32IsRefusedBeforeAnyFile) {
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  // Its mark starts with the same FF FE as UTF-16LE, and the two zeros after it make the
  // difference.
  std::string text("\xFF\xFE\x00\x00" "a\x00\x00\x00" "\n\x00\x00\x00", 12);
  std::string source = WriteTempFile(text, "u32.txt");
  try {
    // Build passes a mark length of 0 here, so the refusal has to come from the bytes of the file
    // and not from an argument.
    Build(source, 4);
    ADD_FAILURE();
  } catch (const UnsupportedError& e) {
    EXPECT_NE(std::string(e.what()).find("first): u32.txt / "), std::string::npos);
  }
  EXPECT_EQ(FilesIn(fs::path(source).parent_path()), std::vector<std::string>{"u32.txt"});
}

TEST(SidecarBuilderTest, CancelledBuildLeavesNothing) {
  std::string dir = MakeTempDir();
  std::string source = dir + "/big.log";
  {
    // A sparse gigabyte: plenty of blocks, no disk space.
    BufferedFileWriter f(source, BufferedFileWriter::Mode::CreateNew);
    // In blocks of 65536 bytes this makes 16384 blocks, enough that the build below is still busy
    // when it is cancelled.
    f.SetLength(1LL << 30);
    f.Close();
  }
  CancellationSource before;
  before.Cancel();
  EXPECT_THROW(SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 256, std::nullopt, 65536, before.Token()),
               CancelledError);
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"big.log"});

  CancellationSource during;
  // Carries the exception out of the thread, where letting it escape would end the process. It is
  // read after the join, so it needs no lock.
  std::exception_ptr failure;
  std::thread build([&] {
    try {
      SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 256, std::nullopt, 65536, during.Token());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // This may arrive before the build has read anything or in the middle of its work. Both must end
  // in CancelledError with nothing left in the directory.
  during.Cancel();
  build.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"big.log"});
}

TEST(SidecarBuilderTest, MissingSourceRaisesAndCreatesNothing) {
  std::string dir = MakeTempDir();
  EXPECT_THROW(Build(dir + "/missing.log", 4096), IoError);
  // An empty directory shows that neither a container nor a temporary file was created before the
  // source turned out to be absent.
  EXPECT_TRUE(FilesIn(dir).empty());
}

}  // namespace
}  // namespace tarnik::qor

namespace tarnik::qor {
namespace {

// What each kind of damage to a built container does to its readers.
TEST(SidecarBuilderTest, DamageToABuiltContainerAsATable) {
  std::string text = LogText(3000);
  std::string source = WriteTempFile(text, "d.log");
  const int32_t block = 4096;
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 16, std::nullopt, block, {});
  const std::string container = source + ".tnkz";
  // The undamaged bytes, from which every case below is made, so that one kind of damage is tested
  // at a time.
  const std::string good = ReadFile(container);
  auto layout = TnkzLayout::Read(container);
  ASSERT_TRUE(layout.has_value());
  const int64_t offsets_pos = layout->Offsets.back();
  // The same layout as in ExpectMatchesReference: offsets, then checksums, then the tail. The
  // metadata position is taken from the footer instead.
  const int64_t checksums_pos = offsets_pos + 8 * (layout->BlockCount + 1);
  const int64_t tail_pos = checksums_pos + 8 * layout->BlockCount;
  const int64_t meta_pos = le::I64(good.data() + good.size() - 16);

  struct Outcome {
    bool opens;
    std::string read_error;  // of a read of block 3; empty: it reads
    bool index_loads;
    bool metadata_reads;
  };
  // Writes the given bytes over the container and tries the three readers on it separately, since
  // damage to one part need not stop the others. No source is passed, so the outcome depends on
  // the container alone.
  auto observe = [&](const std::string& bytes) {
    WriteFile(container, bytes);
    Outcome o{false, "", PersistedLineIndex::TryLoad(container).has_value(), SidecarMetadata::Read(container).has_value()};
    auto reader = CompressedByteSource::TryOpen(container);
    o.opens = reader != nullptr;
    if (reader) {
      std::string out(100, '\0');
      try {
        // Bytes 12293 to 12392 lie wholly within block 3, which runs from 12288 to 16383, so this
        // read touches one frame and its checksum.
        reader->Read(3 * block + 5, {reinterpret_cast<std::byte*>(out.data()), out.size()});
        if (out != text.substr(3 * block + 5, 100)) o.read_error = "wrong bytes";
      } catch (const std::exception& e) {
        o.read_error = e.what();
      }
    }
    return o;
  };
  // Works on a copy and changes one bit, so the result is sure to differ from the good bytes at
  // that place.
  auto flip = [&](int64_t at) {
    std::string b = good;
    b[static_cast<size_t>(at)] ^= 0x20;
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    // Damage in a frame or its checksum shows when the block is read, while damage in the offset
    // table already stops the opening. A bad checkpoint or hash costs the index alone. A cut in
    // the tail also takes the footer with it, and so the metadata.
    Outcome expected;
  } cases[] = {
      {"intact", good, {true, "", true, true}},
      {"a byte of block 3", flip(layout->Offsets[3] + 10),
       {true, "tnkz block 3: checksum mismatch (file corrupted)", true, true}},
      {"a byte of block 3's checksum", flip(checksums_pos + 8 * 3 + 1),
       {true, "tnkz block 3: checksum mismatch (file corrupted)", true, true}},
      {"a byte of the offset table", flip(offsets_pos + 8 * 4 + 2), {false, "", true, true}},
      {"a checkpoint byte", flip(tail_pos + 32 + 8 + 1), {true, "", false, true}},
      {"the checkpoint hash", flip(tail_pos + 24), {true, "", false, true}},
      {"a metadata byte", flip(meta_pos + 10), {true, "", true, false}},
      {"the metadata footer", flip(static_cast<int64_t>(good.size()) - 3), {true, "", true, false}},
      {"cut inside the tail", good.substr(0, static_cast<size_t>(tail_pos) + 40), {true, "", false, false}},
      {"cut inside the tables", good.substr(0, static_cast<size_t>(checksums_pos) + 4), {false, "", false, false}},
      // The index of a container whose header does not hold together is not
      // loaded either: it must not make the container look current.
      {"header block count", [&] { auto b = good; le::Write<int32_t>(b.data() + 28, 1); return b; }(),
       {false, "", false, true}},
      {"header magic", flip(1), {false, "", false, true}},
  };
  for (const auto& c : cases) {
    Outcome o = observe(c.bytes);
    EXPECT_EQ(o.opens, c.expected.opens) << c.what;
    EXPECT_EQ(o.read_error, c.expected.read_error) << c.what;
    EXPECT_EQ(o.index_loads, c.expected.index_loads) << c.what;
    EXPECT_EQ(o.metadata_reads, c.expected.metadata_reads) << c.what;
  }
}

TEST(SidecarBuilderTest, ChangingLengthOrTimeOfTheSourceMakesTheContainerStale) {
  std::string text = LogText(100);
  std::string source = WriteTempFile(text, "st.log");
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 256, std::nullopt, 4096, {});
  const std::string container = source + ".tnkz";
  // The starting point: with the source unchanged both readers accept the container. Without this
  // the refusals below could have another cause.
  EXPECT_TRUE(PersistedLineIndex::TryLoad(container, source).has_value());
  EXPECT_NE(CompressedByteSource::TryOpen(container, source), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  // Access and modification time to the nanosecond, as utimensat takes them, to be put back after
  // each rewrite of the source.
  timespec same[2] = {st.st_atim, st.st_mtim};

  // Longer, with the old time put back: only the length differs.
  WriteFile(source, text + "x");
  // Rewriting the file gave it a new time. Putting the old one back leaves the extra byte as the
  // one difference a reader can see.
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), same, 0), 0);
  EXPECT_FALSE(PersistedLineIndex::TryLoad(container, source).has_value());
  EXPECT_EQ(CompressedByteSource::TryOpen(container, source), nullptr);

  // Same length, one tick later.
  WriteFile(source, text);
  timespec later[2] = {st.st_atim, st.st_mtim};
  // The modulo keeps the nanoseconds below one second, as utimensat refuses larger values. Near
  // the end of a second it wraps, 999999950 becoming 50, so the time is then earlier; the check
  // needs it to be different, not later.
  later[1].tv_nsec = (later[1].tv_nsec + 100) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), later, 0), 0);
  EXPECT_FALSE(PersistedLineIndex::TryLoad(container, source).has_value());
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), same, 0), 0);
  // With length and time as they were, the same container is accepted again without a new build.
  EXPECT_TRUE(PersistedLineIndex::TryLoad(container, source).has_value());
}

}  // namespace
}  // namespace tarnik::qor
