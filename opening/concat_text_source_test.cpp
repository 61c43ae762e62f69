#include "opening/concat_text_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include "container/format/sidecar_metadata.h"
#include "opening/concat_piece.h"
#include "opening/merged_test_support.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using namespace merged_testing;
using Strings = std::vector<std::string>;

// Reads the whole merged text in blocks of `block` bytes.
std::string ReadAll(ConcatTextSource& source, size_t block = 4096) {
  std::string out;
  std::vector<std::byte> buffer(block);
  for (;;) {
    const int32_t n = source.ReadBlock(buffer);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
  }
  return out;
}

TEST(ConcatTextSource, InsertsALineEndWherePiecesLackOneAndRecordsWhereEachLies) {
  InFolder f;
  f.Write("1.log", "x");
  f.Write("2.log", "");
  f.Write("3.log", "y\n");
  f.Write("4.log", "z");
  ConcatTextSource source(PiecesOf({"1.log", "2.log", "3.log", "4.log"}));
  EXPECT_EQ(ReadAll(source), "x\ny\nz");
  source.VerifyComplete(5, 0, {});
  const std::vector<SidecarSource> records = *source.AllSources();
  ASSERT_EQ(records.size(), 4u);
  struct Expected {
    int64_t offset, length, first_line;
  } expected[] = {{0, 1, 0}, {2, 0, 1}, {2, 2, 1}, {4, 1, 2}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].LogicalOffset, expected[i].offset);
    EXPECT_EQ(records[i].LogicalLength, expected[i].length);
    EXPECT_EQ(records[i].ExpandedLength, expected[i].length);
    EXPECT_EQ(records[i].FirstLine, expected[i].first_line);
    EXPECT_FALSE(records[i].Encoding);
  }
  EXPECT_EQ(source.Source().Name, "1.log");
  EXPECT_EQ(source.Source().LogicalLength, 0);
  EXPECT_EQ(source.Source().FirstLine, -1);
  EXPECT_EQ(source.CompressedLength(), 4);
  EXPECT_EQ(source.CompressedPosition(), 4);
}

TEST(ConcatTextSource, DecodesTranscodesAndChecksEveryKindOfPiece) {
  InFolder f;
  f.Write("sjis.log", ShiftJis("日本語\r\nです\r\n"));
  f.Write("wide.log", Utf16Le("ワイド\nline\n"));
  f.Write("crlf.log", "keep\r\nthese\r\n");
  f.Write("c.log.gz", Gzip("gz line\n"));
  f.Write("m.zip", Zip({{"in.log", "member\n"}}));
  WriteDocx(f.Dir() / "d.docx", {"paragraph one", "two"});
  ConcatTextSource source(PiecesOf({"sjis.log", "wide.log", "crlf.log", "c.log.gz", "m.zip", "d.docx"}));
  EXPECT_EQ(ReadAll(source), "日本語\nです\nワイド\nline\nkeep\r\nthese\r\ngz line\nmember\nparagraph one\ntwo\n");
  const std::vector<SidecarSource> records = *source.AllSources();
  ASSERT_EQ(records.size(), 6u);
  ASSERT_TRUE(records[0].Encoding);
  EXPECT_EQ(records[0].Encoding->Name, "shift_jis");
  EXPECT_EQ(records[0].Encoding->Newline, "crlf");
  EXPECT_EQ(records[0].Encoding->OriginalLength, static_cast<int64_t>(ShiftJis("日本語\r\nです\r\n").size()));
  ASSERT_TRUE(records[1].Encoding);
  EXPECT_EQ(records[1].Encoding->Name, "utf-16le");
  EXPECT_EQ(records[1].Encoding->Bom, 2);
  EXPECT_FALSE(records[2].Encoding);  // UTF-8 with CR LF is taken as it is
  EXPECT_EQ(records[3].Kind, "gz");
  EXPECT_EQ(records[4].Kind, "zipEntry");
  EXPECT_EQ(records[4].Name, "m.zip!in.log");
  EXPECT_EQ(records[5].Kind, "docx");
  EXPECT_EQ(records[1].LogicalOffset, records[0].LogicalOffset + records[0].LogicalLength);
}

TEST(ConcatTextSource, AUtf32PieceIsRefusedWhenTheStreamReachesIt) {
  InFolder f;
  f.Write("a.log", "before\n");
  f.Write("b.log", std::string("\xFF\xFE\0\0a\0\0\0\n\0\0\0", 12));
  f.Write("c.log", "after\n");
  // b.log's head is wide, so gathering keeps it; the stream refuses it.
  ConcatTextSource source(PiecesOf({"a.log", "b.log", "c.log"}));
  std::vector<std::byte> buffer(4);
  EXPECT_EQ(source.ReadBlock(buffer), 4);
  try {
    ReadAll(source);
    FAIL() << "no refusal";
  } catch (const UnsupportedError& e) {
    EXPECT_NE(std::string(e.what()).find("UTF-32 files are not supported"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("b.log"), std::string::npos) << e.what();
  }
  EXPECT_EQ(source.Emitted(), 7);  // all of a.log came out first
}

TEST(ConcatTextSource, AZipMemberCutShortFailsWithWhatWasRead) {
  InFolder f;
  const std::string data(5000, 'q');
  std::string zip = Zip({{"in.log", data}});
  // The central record's uncompressed size (offset 24 of the record) grows by 100.
  const size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  const uint32_t bigger = 5100;
  for (int i = 0; i < 4; ++i) zip[central + 24 + i] = static_cast<char>((bigger >> (8 * i)) & 0xFF);
  f.Write("cut.zip", zip);
  ConcatTextSource source(PiecesOf({"cut.zip"}));
  try {
    ReadAll(source);
    FAIL() << "no failure";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "could not read the zip entry to the end: cut.zip!in.log (read=5000, expected=5100)");
  }
}

TEST(ConcatTextSource, AMissingMemberFailsWithItsName) {
  InFolder f;
  f.Write("m.zip", Zip({{"in.log", "x\n"}}));
  MergedPiece piece = PiecesOf({"m.zip"}).front();
  piece.Entry = "gone.log";
  piece.Name = "m.zip!gone.log";
  ConcatTextSource source({piece});
  try {
    ReadAll(source);
    FAIL() << "no failure";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "missing zip entry: m.zip!gone.log");
  }
}

TEST(ConcatTextSource, ManyLargePiecesGoThroughASmallBudget) {
  InFolder f;
  std::mt19937 rng(5);
  Strings files;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    std::string text;
    while (text.size() < 2'500'000) text += "piece " + std::to_string(i) + " line " + std::to_string(rng() % 100000) + "\n";
    const std::string name = "p" + std::to_string(i) + (i % 3 == 0 ? ".log.gz" : ".log");
    f.Write(name, i % 3 == 0 ? Gzip(text) : text);
    files.push_back(name);
    expected += text;
  }
  ConcatTextSource source(PiecesOf(files), /*threads=*/8, /*memory_budget=*/ConcatTextSource::kChunkBytes);
  EXPECT_EQ(ReadAll(source, 262'144), expected);
  EXPECT_EQ(source.AllSources()->size(), 12u);
}

TEST(ConcatTextSource, SharedBytesAreWhatItHandsOutAndStayIntactWhileTheirOwnersLive) {
  InFolder f;
  std::mt19937 rng(9);
  Strings files;
  std::string expected;
  for (int i = 0; i < 9; ++i) {
    std::string text;
    while (text.size() < 1'500'000) text += "shared " + std::to_string(i) + " " + std::to_string(rng() % 100000) + "\n";
    if (i % 4 == 1) text.pop_back();  // a line end is inserted after it
    const std::string name = "s" + std::to_string(i) + (i % 3 == 0 ? ".log.gz" : ".log");
    f.Write(name, i % 3 == 0 ? Gzip(text) : text);
    files.push_back(name);
    expected += text;
    if (i % 4 == 1) expected += "\n";
  }
  // A small budget, so that chunk buffers come round again while the
  // shared bytes of earlier ones are still held.
  ConcatTextSource source(PiecesOf(files), 4, 2 * ConcatTextSource::kChunkBytes);
  std::vector<std::pair<std::shared_ptr<const void>, std::span<const std::byte>>> shared;
  source.ShareOutput([&](std::shared_ptr<const void> owner, std::span<const std::byte> bytes) {
    shared.emplace_back(std::move(owner), bytes);
  });
  std::string read;
  std::vector<std::byte> buffer(262'144);
  for (;;) {
    const size_t before = shared.size();
    const int32_t n = source.ReadBlock(buffer);
    if (n <= 0) break;
    std::string shared_now;
    for (size_t i = before; i < shared.size(); ++i) {
      shared_now.append(reinterpret_cast<const char*>(shared[i].second.data()), shared[i].second.size());
    }
    ASSERT_EQ(shared_now, std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)));
    read += shared_now;
  }
  ASSERT_EQ(read, expected);
  std::string held;
  for (const auto& [owner, bytes] : shared) held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(held, expected);
  // The owners outlive the source; its buffers are let go with them.
  source.Dispose();
  held.clear();
  for (const auto& [owner, bytes] : shared) held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(held, expected);
  shared.clear();
}

// A plain file is read through maps of it. One cut short while its bytes
// are still to be handed out would fault on every read of the lost pages:
// the run goes on, and the piece fails as changed rather than giving the
// zeros that stand in for its lost bytes.
TEST(ConcatTextSource, AFileCutShortWhileMappedFailsAsChangedInsteadOfEndingTheProcess) {
  InFolder f;
  const std::string text = std::string(ConcatTextSource::kMapMinBytes + 2'000'000, 'c') + "\n";
  f.Write("a.log", "first\n");
  f.Write("cut.log", text);
  f.Write("z.log", "last\n");
  ConcatTextSource source(PiecesOf({"a.log", "cut.log", "z.log"}), 2, ConcatTextSource::kChunkBytes);
  std::vector<std::byte> buffer(4096);
  ASSERT_EQ(source.ReadBlock(buffer), 4096);  // cut.log is being handed out now
  fs::resize_file("cut.log", 10);
  try {
    ReadAll(source);
    FAIL() << "the cut file was taken as it was";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "the file changed while it was read: cut.log");
  }
}

// The first search goes on reading the bytes of a mapped file after the
// source has closed it. A file cut short in between gives those readers
// zeros for the pages it lost; the source's last check, made once they are
// done, fails the text instead of letting wrong hits through.
TEST(ConcatTextSource, SharedBytesOfAFileCutShortAfterItWasClosedFailTheLastCheck) {
  InFolder f;
  std::string text;
  for (int i = 0; text.size() < static_cast<size_t>(ConcatTextSource::kMapMinBytes) + 1'000'000; ++i)
    text += "line " + std::to_string(i) + "\n";
  f.Write("p1.log", text);
  f.Write("p2.log", "after\n");
  ConcatTextSource source(PiecesOf({"p1.log", "p2.log"}), 2, 4 * ConcatTextSource::kChunkBytes);
  std::vector<std::pair<std::shared_ptr<const void>, std::span<const std::byte>>> shared;
  source.ShareOutput([&](std::shared_ptr<const void> owner, std::span<const std::byte> bytes) {
    shared.emplace_back(std::move(owner), bytes);
  });
  const std::string all = ReadAll(source, 262'144);
  ASSERT_EQ(all, text + "after\n");
  ASSERT_EQ(source.AllSources()->size(), 2u);  // both closed without complaint
  fs::resize_file("p1.log", 4096);
  // The late reader: the lost pages read as zeros rather than ending the process.
  size_t zeros = 0;
  for (const auto& [owner, bytes] : shared)
    for (std::byte b : bytes) zeros += b == std::byte{0};
  EXPECT_GT(zeros, 0u);
  shared.clear();
  try {
    source.VerifyComplete(static_cast<int64_t>(all.size()), 0, {});
    FAIL() << "bytes read as zeros were taken as the file's";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "the file changed while it was read: p1.log");
  }
}

// A file too small to be mapped is read with read(); one cut short while it
// is read ends before the length it had when it was opened, and counts as
// changed as a mapped one does. Growing is no change: it is read on.
TEST(ConcatTextSource, APieceReadWithReadTellsWhetherItEndedShortOfItsLengthAtOpen) {
  static_assert(3'000'000 < ConcatTextSource::kMapMinBytes);
  struct Case {
    const char* name;
    int64_t resize_to;  // after the first megabyte was read; -1: left alone
    bool short_end;
  } cases[] = {{"intact", -1, false}, {"cut", 1'500'000, true}, {"grown", 3'500'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFolder f;
    f.Write("p.log", std::string(3'000'000, 'p'));
    std::unique_ptr<ConcatTextSource::Piece> piece = ConcatTextSource::Piece::Open(PiecesOf({"p.log"}).front(), 1);
    std::shared_ptr<const void> owner;
    EXPECT_TRUE(piece->NextMapped(ConcatTextSource::kChunkBytes, owner).empty());
    std::vector<std::byte> buffer(ConcatTextSource::kChunkBytes);
    ASSERT_EQ(piece->ReadFully(buffer), ConcatTextSource::kChunkBytes);
    if (c.resize_to >= 0) fs::resize_file("p.log", static_cast<uintmax_t>(c.resize_to));
    EXPECT_FALSE(piece->EndedShort());
    while (piece->ReadFully(buffer) > 0) {
    }
    EXPECT_EQ(piece->EndedShort(), c.short_end);
    piece->Close();
  }
}

// A kernel attribute file says it holds a page and gives a few bytes: it
// ends short of its length every time, and is no file cut short.
TEST(ConcatTextSource, AFileThatClaimsMoreThanItEverGivesIsNotTakenAsCut) {
  const std::string path = "/sys/class/net/lo/mtu";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 64) GTEST_SKIP() << "no attribute file that claims a page";
  MergedPiece described;
  described.Kind = "plain";
  described.Name = described.Path = path;
  described.CompressedLength = st.st_size;
  std::unique_ptr<ConcatTextSource::Piece> piece = ConcatTextSource::Piece::Open(described, 1);
  std::vector<std::byte> buffer(ConcatTextSource::kChunkBytes);
  const int32_t n = piece->ReadFully(buffer);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, st.st_size);
  EXPECT_FALSE(piece->EndedShort());
  piece->Close();
}

// Bytes a plain file gains while it is read are read on past the length it
// had when it was opened, as reading it with read() alone would.
TEST(ConcatTextSource, AFileThatGrowsWhileReadIsReadToItsNewEnd) {
  InFolder f;
  std::string text;
  for (int i = 0; text.size() < 12'000'000; ++i) text += "grow line " + std::to_string(i) + "\n";
  f.Write("grow.log", text);
  // A budget of one chunk and the window of eight keep the reader well
  // short of the end until the file has grown.
  ConcatTextSource source(PiecesOf({"grow.log"}), 1, ConcatTextSource::kChunkBytes);
  std::vector<std::byte> buffer(4096);
  ASSERT_EQ(source.ReadBlock(buffer), 4096);
  {
    std::ofstream out("grow.log", std::ios::binary | std::ios::app);
    out << "grown tail\n";
  }
  const std::string rest = ReadAll(source, 262'144);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()) + rest, text + "grown tail\n");
  source.VerifyComplete(static_cast<int64_t>(text.size() + 11), 0, {});
  EXPECT_EQ(source.AllSources()->front().LogicalLength, static_cast<int64_t>(text.size() + 11));
}

TEST(ConcatTextSource, DisposingMidwayStopsEveryPrefetcher) {
  InFolder f;
  Strings files;
  for (int i = 0; i < 10; ++i) files.push_back(f.Write("p" + std::to_string(i) + ".log", std::string(3'000'000, 'a' + i)));
  ConcatTextSource source(PiecesOf(files), 8, ConcatTextSource::kChunkBytes);
  std::vector<std::byte> buffer(1000);
  ASSERT_EQ(source.ReadBlock(buffer), 1000);
  source.Dispose();
  source.Dispose();
  EXPECT_THROW(source.ReadBlock(buffer), ObjectDisposedError);
}

TEST(ConcatTextSource, VerifiesThatEveryPieceWasReadAndWritten) {
  InFolder f;
  f.Write("a.log", "a\n");
  f.Write("b.log", "b\n");
  ConcatTextSource unread(PiecesOf({"a.log", "b.log"}));
  try {
    unread.VerifyComplete(0, 0, {});
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "could not read all files (0/2)");
  }
  ConcatTextSource read(PiecesOf({"a.log", "b.log"}));
  ReadAll(read);
  try {
    read.VerifyComplete(3, 0, {});
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "merged length mismatch: wrote 3, read 4");
  }
  try {
    ConcatTextSource none({});
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "no files");
    EXPECT_EQ(e.ParamName(), "pieces");
  }
}

TEST(ConcatTextSource, ReadHeadGivesTheDecodedStartOfOnePiece) {
  InFolder f;
  f.Write("a.log.gz", Gzip("decoded head\nmore\n"));
  f.Write("w.log", Utf16Le("ab"));
  std::vector<std::byte> buffer(8);
  EXPECT_EQ(ConcatTextSource::ReadHead(PiecesOf({"a.log.gz"}).front(), buffer), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 8), "decoded ");
  // Not transcoded: the mark and the UTF-16 units as they are.
  EXPECT_EQ(ConcatTextSource::ReadHead(PiecesOf({"w.log"}).front(), buffer), 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 6), Utf16Le("ab"));
}

TEST(ConcatTextSource, BuildsAContainerThatRecordsEverySource) {
  InFolder f;
  f.Write("a.log", "alpha\n");
  f.Write("b.log", ShiftJis("ベータ\n"));
  f.Write("a!b.log", "bang\n");
  BuildMerged(PiecesOf({"a.log", "b.log", "a!b.log"}), "out.tnkz", 4096, 256, "a.log,b.log,a!b.log");
  EXPECT_EQ(TextOf("out.tnkz"), "alpha\nベータ\nbang\n");
  const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read("out.tnkz");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->Pattern(), "a.log,b.log,a!b.log");
  ASSERT_EQ(metadata->Sources().size(), 3u);
  EXPECT_EQ(metadata->Sources()[1].Encoding->Name, "shift_jis");
  EXPECT_EQ(metadata->Sources()[2].Name, "a!b.log");
  EXPECT_EQ(metadata->Sources()[2].FirstLine, 2);
}

}  // namespace
}  // namespace tarnik::qor
