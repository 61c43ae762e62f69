/*
 * Checks ZipArchive against real files in scratch directories. WriteWithLibzip builds the
 * archives, and the tests compare the listing and the streamed bytes with the members that went
 * in. Two tests then alter the finished file, one in a member's data and one in its recorded size,
 * to show that the damage surfaces while the member is read and not when the archive is opened.
 * Others cover a stream that outlives its archive object and the errors for files that cannot be
 * opened as archives.
 */
#include "core/compression/zip_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "core/compression/compression_test_support.h"
#include "core/compression/crc32.h"
#include "core/compression/zip_writer.h"

namespace tarnik::core {
namespace {

using testing::ReadFile;
using testing::WriteFile;

struct Member {
  std::string name;
  std::string data;
  // Stored members appear in the file byte for byte, so a test can find and patch their data and
  // predict their compressed size.
  bool store = false;
};

// Archives made by libzip itself, so the reader is checked against a writer
// other than ours.
void WriteWithLibzip(const std::string& path, const std::vector<Member>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Member& m : members) {
    // The final 0 leaves ownership of the memory with the caller. libzip reads it as late as
    // zip_close, so `members` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    if (m.store) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The archive is written here, so a failure to write the file shows up in this result.
  ASSERT_EQ(zip_close(archive), 0);
}

std::string ReadAll(InputStream& stream) { return ReadToEnd(stream); }

TEST(ZipArchive, ListsEntriesWithSizesAndCrcAndStreamsTheirData) {
  const auto dir = testing::ScratchDir("zip");
  const std::string path = (dir / "a.zip").string();
  // The set mixes text that deflate can shrink, a folder, a non-ASCII name, an empty member and
  // random bytes that are stored as they are.
  const std::vector<Member> members = {{"b.log", testing::SampleText(300'000)},
                                       {"sub/", ""},
                                       {"sub/東京.txt", "東京\n"},
                                       {"empty.txt", ""},
                                       {"raw.bin", testing::RandomBytes(70'000), true}};
  WriteWithLibzip(path, members);

  auto archive = ZipArchive::Open(path);
  ASSERT_EQ(archive->Entries().size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipArchive::Entry& e = archive->Entries()[i];
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(e.Index, i);
    EXPECT_EQ(e.Name, members[i].name);
    EXPECT_EQ(e.Size, static_cast<int64_t>(members[i].data.size()));
    EXPECT_EQ(e.Crc, Crc32::Of(members[i].data));
    EXPECT_EQ(e.IsDirectory(), members[i].name.back() == '/');
    if (!e.IsDirectory()) {
      EXPECT_EQ(ReadAll(*archive->OpenEntry(e)), members[i].data);
    }
  }
  // Deflate must have made the text smaller, while the stored member keeps exactly its 70,000
  // bytes.
  EXPECT_LT(archive->Find("b.log")->CompressedSize, 300'000);
  EXPECT_EQ(archive->Find("raw.bin")->CompressedSize, 70'000);
  // Find respects case, so "B.LOG" must not match "b.log".
  EXPECT_EQ(archive->Find("B.LOG"), nullptr);
  EXPECT_EQ(archive->Find("missing"), nullptr);
}

TEST(ZipArchive, AnEntryStreamOutlivesItsArchiveObject) {
  const auto dir = testing::ScratchDir("zip");
  const std::string path = (dir / "a.zip").string();
  WriteWithLibzip(path, {{"x.txt", "hello\n"}});
  std::unique_ptr<InputStream> stream;
  {
    auto archive = ZipArchive::Open(path);
    // When the block ends the archive object is gone, and the stream's share of the libzip handle
    // is what keeps the file readable.
    stream = archive->OpenEntry(*archive->Find("x.txt"));
  }
  EXPECT_EQ(ReadAll(*stream), "hello\n");
}

TEST(ZipArchive, RefusesWhatIsNoArchive) {
  const auto dir = testing::ScratchDir("zip");
  const std::string text = (dir / "text.zip").string();
  WriteFile(text, "this is no archive\n");
  // The two failures come from different steps: the text file opens but libzip rejects its
  // contents, while the missing file already fails at the open.
  EXPECT_THROW(ZipArchive::Open(text), InvalidDataError);
  EXPECT_THROW(ZipArchive::Open((dir / "missing.zip").string()), IoError);
}

// Finds `needle` in the archive bytes and overwrites it.
void Patch(std::string& bytes, std::string_view needle, std::string_view replacement, size_t from = 0) {
  size_t at = bytes.find(needle, from);
  ASSERT_NE(at, std::string::npos);
  // Overwrites as many bytes as `replacement` has, so the file keeps its length and the offsets
  // recorded in the archive still hold.
  bytes.replace(at, replacement.size(), replacement);
}

TEST(ZipArchive, AlteredMemberDataFailsTheCheckAtItsEnd) {
  const auto dir = testing::ScratchDir("zip");
  const std::string path = (dir / "a.zip").string();
  WriteWithLibzip(path, {{"x.txt", "abcdefghij-stored-data\n", true}});
  std::string bytes = ReadFile(path);
  // The length stays the same and the recorded CRC-32 is not touched, so the checksum is what
  // gives the change away.
  Patch(bytes, "abcdefghij", "ABCDEFGHIJ");
  WriteFile(path, bytes);
  auto archive = ZipArchive::Open(path);
  auto stream = archive->OpenEntry(*archive->Find("x.txt"));
  EXPECT_THROW(ReadAll(*stream), ZipEntryCheckError);
}

TEST(ZipArchive, MemberShorterThanRecordedFailsTheCheckAtItsEnd) {
  const auto dir = testing::ScratchDir("zip");
  const std::string path = (dir / "a.zip").string();
  const std::string data = testing::SampleText(5'000);
  WriteWithLibzip(path, {{"x.txt", data}});
  std::string bytes = ReadFile(path);
  // The uncompressed size of the central record (offset 24 of the record).
  size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The member's data and CRC-32 stay as they were; just the recorded size grows by 100, so the
  // length check has to catch it.
  const uint32_t bigger = static_cast<uint32_t>(data.size() + 100);
  // ZIP numbers are little-endian, so the lowest byte goes first: 5,100 is 0x13EC and is written
  // as EC 13 00 00.
  for (int i = 0; i < 4; ++i) bytes[central + 24 + i] = static_cast<char>((bigger >> (8 * i)) & 0xFF);
  WriteFile(path, bytes);
  auto archive = ZipArchive::Open(path);
  // Opening still succeeds and shows the patched size, because the listing does not decompress
  // anything.
  EXPECT_EQ(archive->Find("x.txt")->Size, static_cast<int64_t>(data.size() + 100));
  auto stream = archive->OpenEntry(*archive->Find("x.txt"));
  EXPECT_THROW(ReadAll(*stream), ZipEntryCheckError);
}

}  // namespace
}  // namespace tarnik::core
