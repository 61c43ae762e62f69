/*
 * Checks how extra sections are added to a container and found again. A key taken from the
 * container's header and offset table is stored in a checksummed record behind the sections, and
 * reading returns entries only when the key given matches it. Sections may stand in the container
 * itself or in a side file ending in ".x", which is later merged or deleted; a lock keeps the
 * merge away from a running build. Append needs an existing file, so the tests write an empty side
 * file first. The last tests cover the removal of temporaries and the status texts.
 */
#include "container/format/tnkz_extras.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "container/format/memory_limit_test_support.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sections/section_storage.h"
#include "core/files/temporary_claim.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {
namespace {

// The status lines in one language, as the top picks it.
std::vector<std::string> StatusLinesIn(const std::string& container, bool japanese) {
  std::vector<std::string> lines;
  for (const MessagePair& line : ExtraSections::Status(container)) lines.push_back(line.For(japanese));
  return lines;
}


namespace fs = std::filesystem;
using core::test_files::ReadFile;
using core::test_files::WriteFile;

// The header and offset table of a container of `blocks` blocks (block data
// is never read by the directory code), optionally followed by a metadata
// record and its footer.
std::string FakeContainer(int32_t blocks, bool with_metadata, int64_t seed = 0) {
  // The 72 header bytes stay zero until the end, because the positions they hold are known only
  // once the blocks and tables have been laid out.
  std::string file(72, '\0');
  std::vector<int64_t> offsets{72};
  for (int32_t i = 0; i < blocks; ++i) {
    // Block i is 10 + i + seed bytes long. Another seed therefore moves the offsets, and with them
    // the hash, while the total, the block size and the number of blocks stay the same.
    file += std::string(10 + i + seed, 'z');
    offsets.push_back(static_cast<int64_t>(file.size()));
  }
  const int64_t offsets_pos = static_cast<int64_t>(file.size());
  // There is one offset more than there are blocks, the last being the end of the block data. The
  // second table has 8 bytes per block, and the header gives its position as offsets_pos + 8 *
  // (blocks + 1).
  for (int64_t o : offsets) le::Append<int64_t>(file, o);
  for (int32_t i = 0; i < blocks; ++i) le::Append<uint64_t>(file, 0);
  const int64_t tail_pos = static_cast<int64_t>(file.size());
  file += std::string(40, '\0');
  std::memcpy(file.data(), "TNKZ", 4);
  le::Write<int32_t>(file.data() + 4, 5);
  le::Write<int64_t>(file.data() + 8, 1000 * blocks);
  le::Write<int32_t>(file.data() + 24, 1000);
  le::Write<int32_t>(file.data() + 28, blocks);
  le::Write<int64_t>(file.data() + 40, offsets_pos);
  le::Write<int64_t>(file.data() + 48, offsets_pos + 8 * (blocks + 1));
  le::Write<int64_t>(file.data() + 56, tail_pos);
  le::Write<int64_t>(file.data() + 64, 72);
  if (with_metadata) {
    // The record is 10 bytes long, and its footer is 16: the absolute position of the record, then
    // an 8-byte tag.
    const int64_t meta = static_cast<int64_t>(file.size());
    file += "{\"meta\":1}";
    le::Append<int64_t>(file, meta);
    file += "TNKZMETA";
  }
  return file;
}

TnkzExtras::Writer Bytes(std::string bytes) {
  // The lambda holds its own copy of the bytes, so a writer stays usable after the argument is
  // gone.
  return [bytes](TnkzExtras::Output& out) { out.Write(bytes.data(), bytes.size()); };
}

TEST(TnkzExtras, KeyFromHeaderAndTable) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string path = dir + "/a.tnkz";
  WriteFile(path, FakeContainer(3, true));
  auto key = TnkzExtras::KeyOf(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Total, 3000);
  EXPECT_EQ(key->BlockSize, 1000);
  EXPECT_EQ(key->Blocks, 3);
  // Three blocks of 10, 11 and 12 bytes behind the 72-byte header give 72, 82, 93 and 105.
  const int64_t offsets[] = {72, 82, 93, 105};
  EXPECT_EQ(*key, TnkzExtras::Key::Of(3000, 1000, offsets));
  std::string raw;
  for (int64_t o : offsets) le::Append<int64_t>(raw, o);
  // The hash covers the offsets as little-endian 64-bit numbers and nothing else, so it can be
  // computed without reading any block.
  EXPECT_EQ(key->OffsetsHash, Xxh3(raw));

  // Seed 1 makes the offsets 72, 83, 95 and 108. Only the hash can tell this container from the
  // first, as the other three fields of the key are equal.
  WriteFile(path, FakeContainer(3, false, 1));
  EXPECT_NE(TnkzExtras::KeyOf(path)->OffsetsHash, key->OffsetsHash);

  std::string bad = FakeContainer(1, false);
  le::Write<int32_t>(bad.data() + 4, 4);
  WriteFile(path, bad);
  EXPECT_FALSE(TnkzExtras::KeyOf(path));
  // One byte less than the header's 72 must give no key rather than a read past the end.
  WriteFile(path, FakeContainer(1, false).substr(0, 71));
  EXPECT_FALSE(TnkzExtras::KeyOf(path));
  bad = FakeContainer(2, false);
  le::Write<int32_t>(bad.data() + 28, 1'000'000);  // a table that would run past the end
  WriteFile(path, bad);
  EXPECT_FALSE(TnkzExtras::KeyOf(path));
  EXPECT_FALSE(TnkzExtras::KeyOf(dir + "/missing.tnkz"));
}

// A table position near the largest value must not wrap the size check
// around and have two tables of 16 GiB asked for.
TEST(TnkzExtras, KeyOfATablePositionNearTheLargestValueIsAbsent) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  const std::string path = core::test_files::MakeTempDir() + "/far.tnkz";
  // With INT32_MAX blocks the offset table has 2^31 entries of 8 bytes. The first position leaves
  // only 16 bytes below the largest value. The second leaves room for exactly INT32_MAX entries,
  // so the sum overflows only when the one extra offset is counted too.
  for (int64_t position : {int64_t{INT64_MAX - 16}, int64_t{INT64_MAX - 8LL * INT32_MAX}}) {
    std::string bad = FakeContainer(2, true);
    le::Write<int32_t>(bad.data() + 28, INT32_MAX);
    le::Write<int64_t>(bad.data() + 40, position);
    WriteFile(path, bad);
    // The limit of 1 GiB makes an attempt to allocate such a table fail here, even on a machine
    // with enough memory for it.
    EXPECT_EQ(test_support::WithMemoryLimit(size_t{1} << 30,
                                            [&] { return TnkzExtras::KeyOf(path) ? "a key" : "absent"; }),
              "absent")
        << position;
  }
}

TEST(TnkzExtras, RecordLayoutBehindTheMetadata) {
  const std::string path = core::test_files::MakeTempDir() + "/b.tnkz";
  const std::string original = FakeContainer(2, true);
  WriteFile(path, original);
  auto key = *TnkzExtras::KeyOf(path);
  EXPECT_TRUE(TnkzExtras::Read(path, key).empty());
  {
    core::LiveFileByteSource f(path);
    const int64_t len = static_cast<int64_t>(original.size());
    // A directory can end in front of the 16-byte metadata footer or in front of the 10-byte
    // metadata record as well, which gives len - 16 and len - 26 as the places to look.
    EXPECT_EQ(TnkzExtras::TrailerEnds(f, len), (std::vector<int64_t>{len - 16, len - 16 - 10}));
  }

  TnkzExtras::Append(path, key, {{1, Bytes("SKELDATA")}, {4, Bytes("log")}});
  const std::string file = ReadFile(path);
  const size_t r = original.size() + 11;
  // Behind the 11 section bytes come a record of 40 fixed bytes and 20 per entry, its 12-byte
  // footer and the 16-byte copy of the metadata footer. The copy still works because it holds an
  // absolute position, and the metadata itself has not moved.
  ASSERT_EQ(file.size(), r + 40 + 2 * 20 + 12 + 16);
  EXPECT_EQ(file.substr(original.size(), 11), "SKELDATAlog");
  // The record begins with 32 bytes holding the key and the number of entries. Each entry then
  // takes 20 bytes: kind at 0, offset at 4 and length at 12, so the second starts at 52. The
  // checksum at 72 covers all the bytes before it. The footer at 80 repeats the record's length,
  // so a reader can step back from the end of the file to its start.
  const char* rec = file.data() + r;
  EXPECT_EQ(le::I32(rec), 1);
  EXPECT_EQ(le::I64(rec + 4), key.Total);
  EXPECT_EQ(le::I32(rec + 12), key.BlockSize);
  EXPECT_EQ(le::I32(rec + 16), key.Blocks);
  EXPECT_EQ(le::U64(rec + 20), key.OffsetsHash);
  EXPECT_EQ(le::I32(rec + 28), 2);
  EXPECT_EQ(le::I32(rec + 32), 1);
  EXPECT_EQ(le::I64(rec + 36), static_cast<int64_t>(original.size()));
  EXPECT_EQ(le::I64(rec + 44), 8);
  EXPECT_EQ(le::I32(rec + 52), 4);
  EXPECT_EQ(le::U64(rec + 72), Xxh3(rec, 72));
  EXPECT_EQ(le::I32(rec + 80), 80);
  EXPECT_EQ(std::string(rec + 84, 8), "TNKZXSEC");
  // The metadata footer is copied behind, so the metadata is still found.
  EXPECT_EQ(file.substr(file.size() - 16), original.substr(original.size() - 16));

  auto entries = TnkzExtras::Read(path, key);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (TnkzExtras::Entry{1, static_cast<int64_t>(original.size()), 8}));
  EXPECT_EQ(entries[1].ToString(), "Entry { Kind = 4, Offset = " + std::to_string(original.size() + 8) + ", Length = 3 }");

  // Another content of the container: nothing.
  TnkzExtras::Key other = key;
  other.Blocks = 3;
  EXPECT_TRUE(TnkzExtras::Read(path, other).empty());

  // A second append replaces kind 1 and keeps kind 4 first.
  TnkzExtras::Append(path, key, {{1, Bytes("NEW")}, {2, Bytes("MARKS")}});
  entries = TnkzExtras::Read(path, key);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Kind, 4);
  EXPECT_EQ(entries[1].Kind, 1);
  // The length of 3 shows that the entry is the new "NEW" and not the old "SKELDATA" of 8 bytes.
  EXPECT_EQ(entries[1].Length, 3);
  EXPECT_EQ(entries[2].Kind, 2);
}

TEST(TnkzExtras, DamagedDirectoriesAreAbsent) {
  const std::string path = core::test_files::MakeTempDir() + "/c.tnkz";
  const std::string original = FakeContainer(1, false);
  WriteFile(path, original);
  auto key = *TnkzExtras::KeyOf(path);
  TnkzExtras::Append(path, key, {{1, Bytes("abc")}});
  const std::string good = ReadFile(path);
  ASSERT_EQ(TnkzExtras::Read(path, key).size(), 1u);
  // The record starts behind the 3 section bytes. With one entry it is 60 bytes long: the checksum
  // is at r + 52 and the footer's length field at r + 60.
  const size_t r = original.size() + 3;

  // Every change starts from the good file again, so the damages do not add up and each check is
  // tested alone.
  auto with = [&](auto&& change) {
    std::string f = good;
    change(f);
    WriteFile(path, f);
    return TnkzExtras::Read(path, key);
  };
  // A flipped bit anywhere in the record fails the checksum.
  for (size_t at = r; at < r + 60; ++at) EXPECT_TRUE(with([&](std::string& f) { f[at] ^= 1; }).empty()) << at;
  // An entry reaching into the record, re-checksummed so only that check fails.
  auto reseal = [&](std::string& f) { le::Write<uint64_t>(f.data() + r + 52, Xxh3(f.data() + r, 52)); };
  EXPECT_TRUE(with([&](std::string& f) {
                // The entry's length is at r + 44. The section starts 3 bytes before the record,
                // so a length of 4 ends one byte inside it.
                le::Write<int64_t>(f.data() + r + 44, 4);
                reseal(f);
              }).empty());
  // The same rewriting with the true length is accepted, which shows that the refusal above came
  // from the length and not from a wrong new checksum.
  EXPECT_EQ(with([&](std::string& f) {
              le::Write<int64_t>(f.data() + r + 44, 3);
              reseal(f);
            }).size(),
            1u);
  // 39 is one less than a record without entries, 1,048,577 is one more than 1 MiB, and 61 would
  // start the true 60-byte record one byte too early. The field lies behind the checksummed bytes,
  // so it needs no new checksum.
  for (int32_t bad_length : {39, 1'048'577, 61})
    EXPECT_TRUE(with([&](std::string& f) { le::Write<int32_t>(f.data() + r + 60, bad_length); }).empty());
  // Without its last byte the file no longer ends in a complete tag.
  EXPECT_TRUE(with([&](std::string& f) { f.pop_back(); }).empty());

  // A directory of no entries is valid and empty.
  WriteFile(path, original);
  TnkzExtras::Append(path, key, {});
  // The 52 bytes are the 40 fixed ones and the footer of 12; this container has no metadata footer
  // to copy.
  EXPECT_EQ(ReadFile(path).size(), original.size() + 52);
  core::LiveFileByteSource f(path);
  // Read on an open source returns an optional, which keeps a valid directory without entries
  // apart from an absent one. The overload taking a path gives an empty list for both.
  auto none = TnkzExtras::Read(f, key);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TnkzExtras, FailedAppendLeavesTheFileAsItWas) {
  const std::string path = core::test_files::MakeTempDir() + "/d.tnkz";
  WriteFile(path, FakeContainer(1, true));
  auto key = *TnkzExtras::KeyOf(path);
  const std::string before = ReadFile(path);
  // The first writer hands over 3 MiB before the second one throws, so the append fails partway
  // and has to take back what it already added.
  EXPECT_THROW(TnkzExtras::Append(path, key,
                                  {{1, Bytes(std::string(3 << 20, 'q'))}, {2, [](TnkzExtras::Output&) { throw IoError("disk full"); }}}),
               IoError);
  EXPECT_EQ(ReadFile(path), before);
  // Append does not create a file: a missing one is an error even when there is nothing to write.
  EXPECT_THROW(TnkzExtras::Append(path + ".missing", key, {}), IoError);

  // A fresh side file of zero bytes: sections, record and footer only.
  const std::string side = path + ".x";
  WriteFile(side, "");
  // The side file carries the key of its container, not one of its own, and this ties the two
  // together. The text is 18 bytes long, and one entry makes the record 60.
  TnkzExtras::Append(side, key, {{3, Bytes("skeleton\tnot UTF-8")}});
  EXPECT_EQ(ReadFile(side).size(), 18u + 60 + 12);
  EXPECT_EQ(TnkzExtras::Read(side, key).size(), 1u);
}

TEST(ExtraSections, LocateMergeAndLeftovers) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/e.tnkz";
  const std::string side = container + ".x";
  WriteFile(container, FakeContainer(2, true));
  auto key = *TnkzExtras::KeyOf(container);
  EXPECT_FALSE(SectionStorage::Exists(container));
  EXPECT_FALSE(SectionStorage::Locate(container, key, 2).Found);

  WriteFile(side, "");
  TnkzExtras::Append(side, key, {{2, Bytes("MARKS")}, {4, Bytes("built\tx\n")}});
  EXPECT_TRUE(SectionStorage::Exists(container));
  auto at = SectionStorage::Locate(container, key, 2);
  ASSERT_TRUE(at.Found);
  EXPECT_EQ(at.Path, side);
  EXPECT_EQ(at.Entry.Length, 5);

  // The container's own directory decides once it has one, even without the kind.
  const std::string plain = ReadFile(container);
  // The side file still holds kind 2, yet it is not asked any more. Mixing the two places could
  // pair sections from different builds.
  TnkzExtras::Append(container, key, {{3, Bytes("skeleton\tCR newlines")}});
  EXPECT_FALSE(SectionStorage::Locate(container, key, 2).Found);
  // Putting the old bytes back removes the container's directory again, so the merge below has
  // something to do.
  WriteFile(container, plain);

  SectionStorage::MergeLeftover(container);
  EXPECT_FALSE(fs::exists(side));
  auto entries = TnkzExtras::Read(container, key);
  ASSERT_EQ(entries.size(), 2u);
  at = SectionStorage::Locate(container, key, 2);
  ASSERT_TRUE(at.Found);
  EXPECT_EQ(at.Path, container);
  // The offset now counts within the container, as the sections were copied there and not merely
  // referred to.
  EXPECT_EQ(ReadFile(container).substr(at.Entry.Offset, 5), "MARKS");

  // A side file of older content is deleted.
  WriteFile(side, "");
  TnkzExtras::Key old = key;
  // One changed bit in the hash is enough to make the side file belong to other content.
  old.OffsetsHash ^= 1;
  TnkzExtras::Append(side, old, {{2, Bytes("OLD")}});
  SectionStorage::MergeLeftover(container);
  EXPECT_FALSE(fs::exists(side));

  // Not while another holder has the lock.
  WriteFile(side, "");
  TnkzExtras::Append(side, key, {{2, Bytes("NEWER")}});
  {
    // The lock is held until the end of this block, so the call inside it must leave the side file
    // alone, and the one after it may act.
    auto lock = BuildLock::TryTake(container);
    SectionStorage::MergeLeftover(container);
    EXPECT_TRUE(fs::exists(side));
  }
  SectionStorage::MergeLeftover(container);  // the container already has sections
  EXPECT_FALSE(fs::exists(side));
  // The container keeps its own MARKS: a side file is dropped, not merged over sections that are
  // already there, even when its key matches.
  EXPECT_EQ(ReadFile(container).substr(SectionStorage::Locate(container, key, 2).Entry.Offset, 5), "MARKS");

  // An unreadable key: treated as having sections, so nothing is attempted.
  WriteFile(dir + "/junk.tnkz", "not a container");
  EXPECT_TRUE(SectionStorage::Exists(dir + "/junk.tnkz"));
  EXPECT_FALSE(ExtraSections::Wanted(dir + "/junk.tnkz"));
}

TEST(ExtraSections, CleanTemporariesTakesALiteralPrefix) {
  const std::string dir = core::test_files::MakeTempDir();
  // Read as a wildcard pattern, this name would also match aXbb!.tnkz, whose temporary must stay.
  // The side file, its lock and a folder with a fitting name stay too.
  const std::string container = dir + "/a*[b]?.tnkz";
  for (const char* name : {"a*[b]?.tnkz.x.tmp-12", "a*[b]?.tnkz.x.tmp-12.work", "a*[b]?.tnkz.x.tmp-7.feed.work",
                           "a*[b]?.tnkz.x", "a*[b]?.tnkz.x.lock", "aXbb!.tnkz.x.tmp-12", "ab.tnkz.x.tmp-1"})
    WriteFile(dir + "/" + name, "x");
  fs::create_directory(dir + "/a*[b]?.tnkz.x.tmp-dir");
  SectionStorage::CleanTemporaries(container);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"a*[b]?.tnkz.x", "a*[b]?.tnkz.x.lock", "aXbb!.tnkz.x.tmp-12", "ab.tnkz.x.tmp-1",
                                         "a*[b]?.tnkz.x.tmp-dir"}));
}

// The temporaries of the container's builds and appends go only when no
// live run claims them; names that merely look alike stay.
TEST(ExtraSections, CleanTemporariesTakesUnclaimedBuildLeftoversOfItsOwnContainer) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/c.tnkz";
  // The first three names are the leftovers to delete. The others each miss the form by one
  // detail, such as capital digits, seven digits instead of eight, a letter too many, or another
  // container's name.
  for (const char* name : {"c.tnkz.0123abcd.building", "c.tnkz.tmp-89abcdef", "c.tnkz.appending",
                           "c.tnkz.0123ABCD.building", "c.tnkz.0123abc.building", "c.tnkz.tmp-0123abcdx",
                           "c.tnkz.tmp-", "d.tnkz.0123abcd.building", "c.tnkz", "xc.tnkz.tmp-89abcdef"})
    WriteFile(dir + "/" + std::string(name), "x");
  // The claim creates its file and lives until the end of the test. The name has the right form,
  // so only the claim can save it.
  core::TemporaryClaim live = core::TemporaryClaim::Create(dir + "/c.tnkz.fedcba98.building");
  SectionStorage::CleanTemporaries(container);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"c.tnkz.0123ABCD.building", "c.tnkz.0123abc.building",
                                         "c.tnkz.tmp-0123abcdx", "c.tnkz.tmp-", "d.tnkz.0123abcd.building", "c.tnkz",
                                         "xc.tnkz.tmp-89abcdef", "c.tnkz.fedcba98.building"}));
}

// Section files and work files go only when no live run claims them, and
// only under the names their writers make (the 32 hexadecimal digits of
// today's, the process ids of older builds'); another name after the
// prefix, a link or a folder stays, and so does what a link points to.
TEST(ExtraSections, CleanTemporariesTakesOnlyUnclaimedSectionTemporaries) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/c.tnkz";
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // The first five names are to go: 32 hexadecimal digits or a decimal number, alone or followed
  // by a ".work", ".feed.work" or ".source.work" ending. 31 digits, a letter too many or ".old" do
  // not fit.
  for (const std::string& name : std::vector<std::string>{"c.tnkz.x.tmp-" + hex, "c.tnkz.x.tmp-" + hex + ".work", "c.tnkz.x.tmp-" + hex + ".feed.work",
        "c.tnkz.x.tmp-4711", "c.tnkz.x.tmp-4711.source.work", "c.tnkz.x.tmp-notes.txt", "c.tnkz.x.tmp-" + hex + "x",
        "c.tnkz.x.tmp-" + hex.substr(1), "c.tnkz.x.tmp-", "c.tnkz.x.tmp-12.old", "victim"})
    WriteFile(dir + "/" + name, "x");
  // Both this name and the claimed one below have exactly 32 hexadecimal digits, so the link stays
  // only for being a link and the other only for its claim.
  fs::create_symlink(dir + "/victim", dir + "/c.tnkz.x.tmp-" + std::string(32, 'e'));
  core::TemporaryClaim live = core::TemporaryClaim::Create(dir + "/c.tnkz.x.tmp-" + std::string(32, 'f'));
  SectionStorage::CleanTemporaries(container);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"c.tnkz.x.tmp-notes.txt", "c.tnkz.x.tmp-" + hex + "x",
                                         "c.tnkz.x.tmp-" + hex.substr(1), "c.tnkz.x.tmp-", "c.tnkz.x.tmp-12.old",
                                         "victim", "c.tnkz.x.tmp-" + std::string(32, 'e'),
                                         "c.tnkz.x.tmp-" + std::string(32, 'f')}));
  EXPECT_EQ(ReadFile(dir + "/victim"), "x");
}

TEST(ExtraSections, StatusLines) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/s.tnkz";
  WriteFile(container, FakeContainer(2, true));
  auto key = *TnkzExtras::KeyOf(container);
  EXPECT_EQ(StatusLinesIn(container, false), (std::vector<std::string>{"extra sections: none"}));
  EXPECT_EQ(StatusLinesIn(container, true), (std::vector<std::string>{"追加の節: なし"}));
  EXPECT_EQ(StatusLinesIn(dir + "/none.tnkz", false),
            (std::vector<std::string>{"not a readable index: " + dir + "/none.tnkz"}));

  WriteFile(container + ".x", "");
  // A default key does not match the container, so the status calls the side file stale instead of
  // listing its sections.
  TnkzExtras::Append(container + ".x", TnkzExtras::Key{}, {{2, Bytes("x")}});
  {
    auto lock = BuildLock::TryTake(container);
    EXPECT_EQ(StatusLinesIn(container, false),
              (std::vector<std::string>{"extra sections: stale (do not match the .tnkz): " + container + ".x",
                                        "building (locked)"}));
    EXPECT_EQ(StatusLinesIn(container, true)[1], "作成中（ロックあり）");
  }
  fs::remove(container + ".x");

  // 1,300,000 bytes divided by 1,048,576 give the 1.24 MB expected for the marks. Kind 9 has no
  // name and is shown by its number, with its 2 bytes rounded to 0.00 MB. The tab-separated lines
  // of kind 4 come out as name=value pairs on one line.
  TnkzExtras::Append(container, key,
                     {{2, Bytes(std::string(1'300'000, 'm'))},
                      {3, Bytes("skeleton\tcoverage 12.50% (below 90%)")},
                      {4, Bytes("built\t2026-01-31T09:15:02.1234567Z\npass1\t1.250\npass2\t0.000\n")},
                      {9, Bytes("??")}});
  // The size is taken from the finished file, as it includes the record and footers besides the
  // sections.
  const std::string size = [&] {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(fs::file_size(container)) / 1048576.0);
    return std::string(buf);
  }();
  EXPECT_EQ(StatusLinesIn(container, false),
            (std::vector<std::string>{"extra sections: " + container + " (" + size + ")", "marks: 1.24 MB",
                                      "skeleton: not built (coverage 12.50% (below 90%))",
                                      "made: built=2026-01-31T09:15:02.1234567Z pass1=1.250 pass2=0.000",
                                      "kind 9: 0.00 MB"}));
  auto ja = StatusLinesIn(container, true);
  EXPECT_EQ(ja[1], "印: 1.24 MB");
  EXPECT_EQ(ja[2], "骨格: 作らない（coverage 12.50% (below 90%)）");
  // Eight bytes are two Japanese characters of three bytes each in UTF-8, a colon and a space.
  EXPECT_EQ(ja[3].substr(0, 8), "作成: ");
  auto lock = BuildLock::TryTake(container);
  // The container now has matching sections, so the lock is reported as rebuilding; with only a
  // stale side file it was building.
  EXPECT_EQ(StatusLinesIn(container, false).back(), "rebuilding (locked)");
}

TEST(ExtraSections, StatusCutsLongTexts) {
  const std::string container = core::test_files::MakeTempDir() + "/t.tnkz";
  WriteFile(container, FakeContainer(1, false));
  auto key = *TnkzExtras::KeyOf(container);
  TnkzExtras::Append(container, key, {{3, Bytes("skeleton\t" + std::string(5000, 'r'))}});
  // At most 4096 bytes of the section are used, and "skeleton" with its tab takes 9 of them, which
  // leaves 4087 for the reason.
  EXPECT_EQ(StatusLinesIn(container, false)[1], "skeleton: not built (" + std::string(4096 - 9, 'r') + ")");
}

TEST(ExtraSections, ModeAndMinimumBytes) {
  // The result is a low estimate of the text's size: a quarter for gz and zipEntry, half for plain
  // text, rounded down, so 1001 gives 500 and 9 gives 2. A pdf promises nothing and gives 0.
  EXPECT_EQ(ExtraSections::MinBytesOf("gz", 1000), 250);
  EXPECT_EQ(ExtraSections::MinBytesOf("plain", 1001), 500);
  // Half of the 8 bytes would be 4, more than the 3 that remain, so UTF-16 text is divided by
  // four.
  EXPECT_EQ(ExtraSections::MinBytesOf("plain", 8, true), 2);  // UTF-16 "ab\r\n" becomes 3 bytes
  EXPECT_EQ(ExtraSections::MinBytesOf("pdf", 1000), 0);
  EXPECT_EQ(ExtraSections::MinBytesOf("zipEntry", 9), 2);


  EXPECT_FALSE(SectionMode::CanCollectAlongside(true));
}

}  // namespace
}  // namespace tarnik::qor
