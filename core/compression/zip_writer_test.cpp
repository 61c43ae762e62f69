/*
 * Tests ZipWriter from two sides: archives written to disk are read back with ZipArchive and with
 * the system's unzip, and streams in memory or with forced failures check closing, refusals and
 * cancellation. The disk tests share the Write helper and the Sample members, except the one for
 * many entries, which drives the writer itself. The failure tests keep the writer alive after the
 * error, because what its Close does next is part of what they check.
 */
#include "core/compression/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/compression/compression_test_support.h"
#include "core/compression/crc32.h"
#include "core/compression/zip_archive.h"

namespace tarnik::core {
namespace {

struct Member {
  std::string name;
  std::string data;
  ZipWriter::Level level = ZipWriter::Level::Optimal;
};

// Leaves closing the members to the writer: each AddEntry finishes the one before, and Close
// finishes the last. The pieces grow as 1, 4, 13, 40, 121 bytes and so on, so slices and output
// buffers do not line up with the calls. An empty member gets no Write call at all.
void Write(const std::string& path, const std::vector<Member>& members) {
  ZipWriter writer(OutputTarget(std::make_unique<FileOutputStream>(path)));
  for (const Member& m : members) {
    OutputStream& entry = writer.AddEntry(m.name, m.level);
    // In uneven pieces, as a caller rendering output writes.
    std::string_view rest = m.data;
    for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const size_t n = std::min(piece, rest.size());
      entry.Write(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  writer.Close();
}

// Built once, so the data compared after reading is the very data written. The set covers
// compressible text, a UTF-8 name with a folder and a space, a member without data, and random
// bytes that deflate can hardly shrink.
const std::vector<Member>& Sample() {
  static const std::vector<Member> members = {
      {"out", testing::SampleText(1'500'000)},
      {"logs/東京 a.log", "東京\nline two\n", ZipWriter::Level::Fastest},
      {"empty.txt", ""},
      {"noise.bin", testing::RandomBytes(200'000), ZipWriter::Level::Fastest},
  };
  return members;
}

TEST(ZipWriter, ArchiveReadsBackWithNamesSizesCrcAndData) {
  const auto dir = testing::ScratchDir("zipw");
  const std::string path = (dir / "out.zip").string();
  Write(path, Sample());
  auto archive = ZipArchive::Open(path);
  ASSERT_EQ(archive->Entries().size(), Sample().size());
  for (size_t i = 0; i < Sample().size(); ++i) {
    const Member& m = Sample()[i];
    const ZipArchive::Entry& e = archive->Entries()[i];
    SCOPED_TRACE(m.name);
    EXPECT_EQ(e.Name, m.name);
    EXPECT_EQ(e.Size, static_cast<int64_t>(m.data.size()));
    EXPECT_EQ(e.Crc, Crc32::Of(m.data));
    EXPECT_EQ(ReadToEnd(*archive->OpenEntry(e)), m.data);
  }
  // Proves that the text was really compressed: it must take less than 750,000 bytes.
  EXPECT_LT(archive->Entries()[0].CompressedSize, 1'500'000 / 2);
}

TEST(ZipWriter, UnzipAcceptsTheArchive) {
  // An independent reader guards against a mistake that the project's own writer and reader might
  // share; machines without it skip the test.
  if (!testing::Shell("command -v unzip >/dev/null 2>&1")) GTEST_SKIP() << "unzip is not installed";
  const auto dir = testing::ScratchDir("zipw");
  const std::string path = (dir / "out.zip").string();
  Write(path, Sample());
  EXPECT_TRUE(testing::Shell("unzip -tq '" + path + "' >/dev/null 2>&1"));
  EXPECT_TRUE(testing::Shell("unzip -p '" + path + "' 'logs/東京 a.log' > '" + (dir / "one").string() + "'"));
  EXPECT_EQ(testing::ReadFile(dir / "one"), "東京\nline two\n");
}

TEST(ZipWriter, ManyEntriesGetTheLargeArchiveEndRecords) {
  const auto dir = testing::ScratchDir("zipw");
  const std::string path = (dir / "many.zip").string();
  // Above the 65,535 that the 16-bit count can express, so the reader has to take the count from
  // the ZIP64 end record.
  constexpr int kCount = 66'000;
  {
    ZipWriter writer(OutputTarget(std::make_unique<FileOutputStream>(path)));
    for (int i = 0; i < kCount; ++i) writer.AddEntry("f" + std::to_string(i), ZipWriter::Level::Fastest).Write("x");
    writer.Close();
  }
  auto archive = ZipArchive::Open(path);
  ASSERT_EQ(archive->Entries().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(ReadToEnd(*archive->OpenEntry(*archive->Find("f65999"))), "x");
}

TEST(ZipWriter, BorrowedTargetStaysOpenWhenAsked) {
  StringOutputStream out;
  {
    ZipWriter writer(OutputTarget(out, /*leave_open=*/true));
    writer.AddEntry("a", ZipWriter::Level::Optimal).Write("abc");
    writer.Close();
    writer.Close();  // a second close does nothing
    // Position feeds the stored offsets, so it must match the bytes that really arrived, end
    // records included.
    EXPECT_EQ(writer.Position(), static_cast<int64_t>(out.Contents().size()));
  }
  // Checked after the scope ends, so it covers the writer's destructor as well as its Close.
  EXPECT_FALSE(out.IsClosed());
  EXPECT_EQ(out.Contents().substr(0, 4), std::string("PK\x03\x04"));
}

TEST(ZipWriter, RefusesAnEmptyNameAndWritesAfterClose) {
  StringOutputStream out;
  ZipWriter writer(OutputTarget(out, true));
  EXPECT_THROW(writer.AddEntry("", ZipWriter::Level::Optimal), ArgumentError);
  OutputStream& entry = writer.AddEntry("a", ZipWriter::Level::Optimal);
  entry.Close();
  // The reference is still valid here: the writer keeps a closed member until the next AddEntry or
  // its own Close.
  EXPECT_THROW(entry.Write("late"), ObjectDisposedError);
  writer.Close();
  EXPECT_THROW(writer.AddEntry("b", ZipWriter::Level::Optimal), ObjectDisposedError);
}

// A disk that fills up under a large member: the failure is raised, the
// member's bytes (gone by then) are never read again, and the archive gets
// no directory that would make it look complete.
TEST(ZipWriter, AMemberWhoseWriteFailedLeavesTheArchiveUnfinished) {
  // The disk takes 256 KiB and the input is 4 MiB of random bytes, which barely shrink, so the
  // failure comes during the Write call and not at Close.
  testing::FullDisk disk(256 << 10);
  ZipWriter writer(OutputTarget(disk, true));
  OutputStream& entry = writer.AddEntry("noise.bin", ZipWriter::Level::Fastest);
  testing::Unmappable input(testing::RandomBytes(4 << 20, 33));
  EXPECT_THROW(entry.Write(input.Span()), IoError);
  // From here on a read through a pointer that zlib had kept would hit unmapped memory.
  input.Unmap();
  // Raises the failure stored by the member; the second close finds the writer already closed and
  // returns.
  EXPECT_THROW(writer.Close(), IoError);
  EXPECT_NO_THROW(writer.Close());
}

// Ctrl+C while a member is written: it stops between slices of its data and
// the archive is not finished.
TEST(ZipWriter, ACancelledRunStopsTheMember) {
  const std::string incompressible = testing::RandomBytes(16 << 20, 34);
  CancellationSource run;
  testing::CancelAtFirstWrite out(run);
  ZipWriter writer(OutputTarget(out, true), run.Token());
  OutputStream& entry = writer.AddEntry("noise.bin", ZipWriter::Level::Fastest);
  EXPECT_THROW(entry.Write(incompressible), CancelledError);
  // The input is sixteen slices of 1 MiB and the token is checked before each, so far less than
  // half of it may reach the target.
  EXPECT_LT(out.Received().size(), incompressible.size() / 2);
  EXPECT_THROW(writer.Close(), CancelledError);

  // Here the data was accepted in full before the cancellation, and the close must still refuse to
  // finish the archive.
  CancellationSource later;
  StringOutputStream kept;
  ZipWriter finished_late(OutputTarget(kept, true), later.Token());
  finished_late.AddEntry("a", ZipWriter::Level::Optimal).Write(std::string_view("abc"));
  later.Cancel();
  EXPECT_THROW(finished_late.Close(), CancelledError);
}

}  // namespace
}  // namespace tarnik::core
