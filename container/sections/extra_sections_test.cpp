/*
 * Checks that the extra sections of a container describe its text, whichever way they were
 * collected: on demand from the finished container, beside the appender from the plain source, or
 * through a block feed. Most tests write a generated log, build a container from it, run one of
 * these paths and then look at the stored kinds and bytes. The strongest check recomputes the line
 * ids, line numbers and mark tables from the text; the pending tests also compare bytes with an
 * on-demand build of a reference container. The rest cover declined skeletons, locks,
 * cancellation, damaged data and failing threads, where nothing half-made may stay behind.
 */
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "container/block_feed.h"
#include "container/format/block_marks_index.h"
#include "container/compressed_byte_source.h"
#include "container/sections/section_storage.h"
#include "container/text/compressed_text_source.h"
#include "container/sections/extra_sections_pending.h"
#include "container/partial_sidecar.h"
#include "container/sidecar_appender.h"
#include "container/sidecar_builder.h"
#include "container/format/sidecar_files.h"
#include "container/format/line_skeleton.h"
#include "container/sections/skeleton_counter.h"
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_layout.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik::qor {
namespace {

// The status lines in one language, as the top picks it.
std::vector<std::string> StatusIn(const std::string& container, bool japanese) {
  std::vector<std::string> lines;
  for (const MessagePair& line : ExtraSections::Status(container)) lines.push_back(line.For(japanese));
  return lines;
}


namespace fs = std::filesystem;
using core::test_files::ReadFile;
using core::test_files::WriteFile;
using skeleton::BlockMarks;
using skeleton::SkeletonCounter;
using skeleton::SkeletonDictionary;

// A log of few shapes, with an occasional odd line.
std::string ShapedLog(int lines, uint32_t seed = 1) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(seed);
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "2024-05-01 12:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) + " " +
            levels[rng() % 4] + " worker-" + std::to_string(rng() % 9) + " took " + std::to_string(rng() % 900) +
            " ms";
    if (rng() % 50 == 0) text += " [rare=" + std::to_string(rng()) + "]";
    text += i % 7 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// Lines of every shape: no dictionary can cover them.
std::string ShapelessLog(int lines) {
  std::string text;
  const char symbols[] = ",;:.!#%&=+-_/<>()[]{}";
  for (int i = 0; i < lines; ++i) {
    for (int v = i; v > 0; v /= 21) text += symbols[v % 21];
    text += "\n";
  }
  return text;
}

// Writes the text as a source file in the directory and builds its container beside it. A second
// call with the same name replaces the source, so tests that need two containers use two names.
std::string BuildContainer(const std::string& dir, const std::string& name, const std::string& text,
                           int32_t block_size, core::NewlineStyle newline = core::NewlineStyle::Lf) {
  const std::string source = dir + "/" + name;
  WriteFile(source, text);
  SidecarBuilder::BuildAsync(source, 0, newline, 256, std::nullopt, block_size, {});
  return source + ".tnkz";
}

// The section bytes of one kind, wherever they were stored.
std::string SectionBytes(const std::string& container, int32_t kind) {
  // The container must be readable, as the key is used unchecked. A kind that is not stored gives
  // an empty string, while Locate may find it in the container or in a side file.
  auto key = TnkzExtras::KeyOf(container);
  auto at = SectionStorage::Locate(container, *key, kind);
  if (!at.Found) return {};
  return ReadFile(at.Path).substr(static_cast<size_t>(at.Entry.Offset), static_cast<size_t>(at.Entry.Length));
}

// Looks only into the container itself, never the side file, and keeps the stored order.
// Expectations on it thus also prove that the sections were merged. The numbers are 1 for the
// skeleton, 2 for the marks, 3 for a declined skeleton and 4 for the build log.
std::vector<int32_t> Kinds(const std::string& container) {
  std::vector<int32_t> kinds;
  for (const auto& e : TnkzExtras::Read(container, *TnkzExtras::KeyOf(container))) kinds.push_back(e.Kind);
  return kinds;
}

// Checks the stored sections against the text, line by line.
void ExpectSectionsDescribe(const std::string& container, const std::string& text, int32_t block_size) {
  // Works out from the plain text what each block should hold, then compares that with what the
  // reader returns. Both the skeleton and the marks must be present, so it cannot be used on a
  // container with a declined skeleton.
  auto reader = CompressedByteSource::TryOpen(container);
  ASSERT_TRUE(reader);
  auto index = reader->Skeleton();
  auto marks = reader->Marks();
  ASSERT_TRUE(index);
  ASSERT_TRUE(marks);
  const int32_t blocks = reader->BlockCount();
  ASSERT_EQ(static_cast<int32_t>(index->LineCounts().size()), blocks);
  // Lines in order, each with its block.
  int64_t line_number = 0;
  size_t start = 0;
  std::vector<std::vector<uint16_t>> want(blocks);
  // The value -1 stands for a block in which no line starts, which happens inside a line longer
  // than a block.
  std::vector<int64_t> first_line(blocks, -1);
  char key[skeleton::LineSkeleton::kMaxKeyLength];
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text. A text that ends in a newline
    // gets no extra empty line, because the loop stops when start reaches the size.
    if (end == std::string::npos) end = text.size();
    // A line belongs to the block of its first byte: with blocks of 4096, a line starting at 4095
    // counts for block 0 even though its rest lies in block 1.
    const int32_t b = static_cast<int32_t>(start / block_size);
    if (first_line[b] < 0) first_line[b] = line_number;
    std::string_view line(text.data() + start, end - start);
    // One trailing CR is part of the line ending, so it does not count towards the length limit.
    // Lines above the limit have no id and are not looked up.
    const size_t m = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    want[b].push_back(m > static_cast<size_t>(skeleton::BlockLines::kMaxLine)
                          ? SkeletonDictionary::kNoId
                          : index->Dictionary().IdOfLine(std::string_view(key, SkeletonCounter::KeyOf(line, key))).first);
    ++line_number;
    start = end + 1;
  }
  std::vector<uint8_t> entry(marks->EntryBytes());
  core::MemoryByteSource memory(text);
  skeleton::BlockLines walker(memory, 0, block_size);
  for (int32_t b = 0; b < blocks; ++b) {
    std::vector<uint16_t> ids(want[b].size());
    index->ReadIds(b, ids);
    EXPECT_EQ(ids, want[b]) << "block " << b;
    // Rows of blocks without a line start name the next line instead, so they are left out here
    // and checked with fixed numbers in BlocksWithoutLineStartsAndLongLines.
    if (!want[b].empty()) {
      EXPECT_EQ(index->FirstLines()[b], first_line[b]);
      EXPECT_EQ(marks->Rows()[b].FirstLine, first_line[b]);
      EXPECT_EQ(marks->Rows()[b].LastLine, first_line[b] + static_cast<int64_t>(want[b].size()) - 1);
    }
    marks->ReadTable(b, entry);
    // The mark table is computed again from the uncompressed text, starting from zeroes, and must
    // equal the stored one byte for byte.
    std::vector<uint8_t> direct(entry.size(), 0);
    walker.Visit(b, nullptr, direct);
    EXPECT_EQ(entry, direct) << "block " << b;
  }
}

// Follows one build from start to end: the result values, the place of the sections, their
// content, the build log and the status lines.
TEST(ExtraSectionsBuild, BuildsStoresAndReportsOnAContainer) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string text = ShapedLog(3000);
  const std::string container = BuildContainer(dir, "a.log", text, 4096);
  EXPECT_TRUE(ExtraSections::Wanted(container));
  auto r = ExtraSections::Build(container, std::nullopt, {});
  ASSERT_TRUE(r.Written) << r.Reason;
  EXPECT_TRUE(r.Merged);
  EXPECT_EQ(r.Reason, "");
  ASSERT_TRUE(r.Skeleton);
  EXPECT_TRUE(r.Skeleton->Written);
  EXPECT_EQ(r.Skeleton->Lines, 3000);
  EXPECT_GT(r.Skeleton->Coverage, 0.9);
  EXPECT_GT(r.Skeleton->Bytes, 0);
  EXPECT_FALSE(r.SkeletonDeclined);
  EXPECT_EQ(r.MarkTableBytes, 256);
  // Rounds up, so a last partial block counts as a block of its own.
  const int64_t blocks = (static_cast<int64_t>(text.size()) + 4095) / 4096;
  // The size grows with the block count only: 10 blocks give 3840 + 24 + 400 = 4264 bytes.
  EXPECT_EQ(r.MarkBytes, blocks * (256 + 128) + 24 + 40 * blocks);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_FALSE(fs::exists(container + ".x"));
  // Wanted was true before the build and must turn false now, or the same container would be built
  // again and again.
  EXPECT_FALSE(ExtraSections::Wanted(container));
  ExpectSectionsDescribe(container, text, 4096);

  // The metadata is still found behind the sections.
  EXPECT_TRUE(TnkzLayout::Read(container));
  std::string log = SectionBytes(container, TnkzExtras::kBuildLog);
  EXPECT_EQ(log.substr(0, 6), "built\t");
  EXPECT_NE(log.find("\npass1\t"), std::string::npos);
  auto status = StatusIn(container, false);
  // One heading for the container and one line for each of the three stored kinds, in stored
  // order.
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[1].substr(0, 10), "skeleton: ");
  EXPECT_EQ(status[2].substr(0, 7), "marks: ");
  EXPECT_EQ(status[3].substr(0, 12), "made: built=");

  // Only what is left in the directory and no temporaries in the folder.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".x.tmp-"), std::string::npos) << e.path();
}

// Goes through the reasons for having no skeleton, and through the options that leave parts out. A
// declined skeleton is still stored as a record of kind 3, so Written is true for it.
TEST(ExtraSectionsBuild, DeclinedAndNothingToBuild) {
  const std::string dir = core::test_files::MakeTempDir();
  // Shift_JIS text stays as it is in a plain container: not UTF-8.
  std::string sjis;
  // The byte 0x83 can only continue a character in UTF-8, never start one, so each of these lines
  // is invalid as UTF-8.
  for (int i = 0; i < 400; ++i) sjis += "\x83\x65\x83\x58\x83\x67 " + std::to_string(i) + "\n";
  std::string container = BuildContainer(dir, "sjis.log", sjis, 4096);
  auto r = ExtraSections::Build(container, std::nullopt, {});
  ASSERT_TRUE(r.Written);
  EXPECT_EQ(r.SkeletonDeclined, "not UTF-8");
  EXPECT_EQ(r.MarkBytes, 0);
  // Text that is not UTF-8 gets no marks and no build log either, only the record of the reason.
  EXPECT_EQ(Kinds(container), std::vector<int32_t>{3});
  EXPECT_EQ(SectionBytes(container, 3), "skeleton\tnot UTF-8");

  // The newline style is given to the builder, and this style alone rules the skeleton out; the
  // text itself is plain ASCII.
  container = BuildContainer(dir, "cr.log", "a\rb\rc\r", 4096, core::NewlineStyle::Cr);
  r = ExtraSections::Build(container, std::nullopt, {});
  EXPECT_EQ(r.SkeletonDeclined, "CR newlines");
  EXPECT_EQ(Kinds(container), std::vector<int32_t>{3});

  container = BuildContainer(dir, "plain.log", ShapedLog(100), 4096);
  // The first three options are skeleton, marks and mark table size. With the first two off there
  // is nothing to store, not even a declined record.
  r = ExtraSections::Build(container, ExtraSections::Options{false, false, 0, 2}, {});
  EXPECT_FALSE(r.Written);
  EXPECT_EQ(r.Reason, "nothing to build");
  EXPECT_TRUE(Kinds(container).empty());
  r = ExtraSections::Build(container, ExtraSections::Options{false, true, 1'024, 2}, {});
  ASSERT_TRUE(r.Written);
  EXPECT_FALSE(r.Skeleton);
  EXPECT_EQ(r.MarkTableBytes, 1'024);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{2, 4}));
  // A table size of 1'024 was accepted just above, while 1'000 is refused with an exception
  // instead of being rounded.
  EXPECT_THROW(ExtraSections::Build(container, ExtraSections::Options{true, true, 1'000, 2}, {}), ArgumentError);

  // Too many shapes within 16 blocks: the full dictionary decides.
  container = BuildContainer(dir, "shapeless.log", ShapelessLog(80'000), 32'768);
  r = ExtraSections::Build(container, std::nullopt, {});
  ASSERT_TRUE(r.Written);
  ASSERT_TRUE(r.Skeleton);
  // Skeleton is set but not written: the counting ran to its end and only then fell short. In
  // SamplingGivesUpEarly the same field is empty.
  EXPECT_FALSE(r.Skeleton->Written);
  EXPECT_FALSE(r.SampledOut);
  ASSERT_TRUE(r.SkeletonDeclined);
  EXPECT_EQ(r.SkeletonDeclined->substr(0, 9), "coverage ");
  EXPECT_EQ(r.SkeletonDeclined->substr(r.SkeletonDeclined->size() - 13), "% (below 90%)");
  // The marks do not depend on the dictionary, so they are stored although the skeleton is
  // declined.
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{3, 2, 4}));
  EXPECT_NE(SectionBytes(container, 4).find("pass2\t0.000\n"), std::string::npos);

  // An empty text: nothing counted, no dictionary.
  container = BuildContainer(dir, "empty.log", "", 4096);
  r = ExtraSections::Build(container, std::nullopt, {});
  ASSERT_TRUE(r.Written);
  EXPECT_EQ(r.SkeletonDeclined, "coverage 0.00% (below 90%)");

  // A plain source file is turned down through Reason, not through an exception.
  EXPECT_EQ(ExtraSections::Build(dir + "/sjis.log", std::nullopt, {}).Reason, "not a .tnkz");
}

TEST(ExtraSectionsBuild, SamplingGivesUpEarly) {
  const std::string dir = core::test_files::MakeTempDir();
  // The text has 840'276 bytes, which makes 206 blocks of 4096. That is far more than the 16
  // sampled ones, so the sample can decide before the rest is counted.
  const std::string container = BuildContainer(dir, "many.log", ShapelessLog(170'000), 4096);
  auto r = ExtraSections::Build(container, std::nullopt, {});
  ASSERT_TRUE(r.Written);
  EXPECT_TRUE(r.SampledOut);
  // No full count took place, so there is no skeleton result at all, only the reason.
  EXPECT_FALSE(r.Skeleton);
  ASSERT_TRUE(r.SkeletonDeclined);
  EXPECT_EQ(r.SkeletonDeclined->substr(0, 9), "coverage ");
  EXPECT_NE(r.SkeletonDeclined->find("% in the first 16 blocks (below 80 %)"), std::string::npos) << *r.SkeletonDeclined;
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{3, 2, 4}));
}

TEST(ExtraSectionsBuild, BlocksWithoutLineStartsAndLongLines) {
  const std::string dir = core::test_files::MakeTempDir();
  std::string text;
  for (int i = 0; i < 60; ++i) text += "after: " + std::to_string(i) + "\n";
  const int64_t long_start = static_cast<int64_t>(text.size());
  // Adds a line that spans many blocks, a line of symbols that also crosses a block boundary, an
  // empty remainder-free ending and a last line without a newline.
  text += std::string(70'000, 'x') + "\n" + std::string(9'000, ',') + "\nend";
  const std::string container = BuildContainer(dir, "long.log", text, 4096);
  auto r = ExtraSections::Build(container, ExtraSections::Options{true, true, 0, 3}, {});
  ASSERT_TRUE(r.Written);
  ASSERT_TRUE(r.Skeleton && r.Skeleton->Written) << r.ToString();
  ExpectSectionsDescribe(container, text, 4096);
  auto reader = CompressedByteSource::TryOpen(container);
  auto marks = reader->Marks();
  auto index = reader->Skeleton();
  // Block 5 lies inside the long line: its row names the next line start.
  EXPECT_EQ(index->LineCounts()[5], 0);
  // Block 5 covers bytes 20'480 to 24'575, all inside the line that starts at 590. The next line
  // starts at 590 + 70'001 = 70'591 and has number 61, counted from 0.
  EXPECT_EQ(marks->Rows()[5].First, long_start + 70'001);
  EXPECT_EQ(marks->Rows()[5].FirstLine, 61);
  EXPECT_EQ(index->FirstOffsets()[5], long_start + 70'001);
  EXPECT_EQ(index->FirstLines()[5], 61);
}

TEST(ExtraSectionsBuild, BusyWhileLockedAndOneValidSetFromTwoProcesses) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string text = ShapedLog(20'000);
  const std::string container = BuildContainer(dir, "b.log", text, 4096);
  {
    // The lock is taken in this same process and still makes Build return at once with "busy". It
    // is released at the end of the scope, before the fork, so the children compete only with each
    // other.
    auto lock = BuildLock::TryTake(container);
    auto r = ExtraSections::Build(container, std::nullopt, {});
    EXPECT_FALSE(r.Written);
    EXPECT_EQ(r.Reason, "busy");
  }
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      auto r = ExtraSections::Build(container, ExtraSections::Options{true, true, 0, 2}, {});
      // _exit ends the child at once, so it never returns into the test runner or runs the
      // parent's cleanup. The code tells the parent the outcome: 0 written, 3 busy, 4 any other
      // reason.
      _exit(r.Written ? 0 : (r.Reason == "busy" ? 3 : 4));
    }
  }
  int written = 0;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 4);
    written += WEXITSTATUS(status) == 0;
  }
  // Both children may succeed if the second one starts after the first has released the lock, so
  // the count is not fixed at one.
  EXPECT_GE(written, 1);
  EXPECT_FALSE(fs::exists(container + ".x.lock"));
  ExpectSectionsDescribe(container, text, 4096);
}

TEST(ExtraSectionsBuild, DamagedTextFailsTheBuildButNotTheOpen) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = BuildContainer(dir, "d.log", ShapedLog(5000), 4096);
  auto layout = *TnkzLayout::Read(container);
  std::string bytes = ReadFile(container);
  // Flips one bit inside the stored data of block 20. The offsets stay as they were, so the
  // container still opens and the damage shows only when that block is read.
  bytes[static_cast<size_t>(layout.Offsets[20]) + 5] ^= 0x10;
  WriteFile(container, bytes);
  // The failure of a worker of the parallel pass comes out as itself.
  try {
    ExtraSections::Build(container, std::nullopt, {});
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "tnkz block 20: checksum mismatch (file corrupted)");
  }
  // Build passes the error on, but these two run as a side step of opening or creating a container
  // and must not make that fail.
  EXPECT_NO_THROW(ExtraSections::EnsureFor(container, {}, false));
  EXPECT_NO_THROW(ExtraSections::AfterCreate(container, nullptr, {}, false));
  EXPECT_TRUE(Kinds(container).empty());
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The pattern covers the side file, its lock and its temporaries, so a failed build has to
    // clean up all of them.
    EXPECT_EQ(name.find(".x"), std::string::npos) << name;
  }
  // A cancelled build is passed on.
  CancellationSource cancel;
  cancel.Cancel();
  // Uses a second, undamaged container, so the exception can come only from the cancellation,
  // which is requested before the build starts.
  const std::string good = BuildContainer(dir, "e.log", ShapedLog(5000), 4096);
  EXPECT_THROW(ExtraSections::Build(good, std::nullopt, cancel.Token()), CancelledError);
  EXPECT_FALSE(fs::exists(good + ".x.lock"));
}

TEST(ExtraSectionsBuild, EnsureForMergesLeftoversAndBuildsWhenWanted) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string text = ShapedLog(2000);
  const std::string container = BuildContainer(dir, "c.log", text, 4096);
  // When suppressed, nothing is built although the container has no sections yet.
  ExtraSections::EnsureFor(container, {}, /*suppressed=*/true);
  EXPECT_TRUE(Kinds(container).empty());

  // Sections only in a side file: moved into the container.
  const std::string plain = ReadFile(container);
  ASSERT_TRUE(ExtraSections::Build(container, std::nullopt, {}).Written);
  const std::string built = dir + "/built.tnkz";
  WriteFile(built, ReadFile(container));
  // Puts the container back to its state without sections. The key taken from it next must fit the
  // sections in the copy, which works only because building sections leaves the key unchanged.
  WriteFile(container, plain);
  auto key = *TnkzExtras::KeyOf(container);
  WriteFile(container + ".x", "");
  ASSERT_TRUE(SectionStorage::MergeInto(container + ".x", built, key));
  EXPECT_TRUE(SectionStorage::Exists(container));
  // Sections in the side file count as present, so no new build is wanted; EnsureFor only has to
  // move them and remove the side file.
  EXPECT_FALSE(ExtraSections::Wanted(container));
  ExtraSections::EnsureFor(container, {}, false);
  EXPECT_FALSE(fs::exists(container + ".x"));
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
  ExpectSectionsDescribe(container, text, 4096);

  // Nothing there: built now.
  WriteFile(container, plain);
  ExtraSections::EnsureFor(container, {}, false);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
}

TEST(ExtraSectionsPending, AlongsideTheAppenderGivesTheSameSections) {
  const std::string dir = core::test_files::MakeTempDir();
  const int32_t bs = SidecarBuilder::kDefaultBlockSize;
  // A line averages about 47 bytes rather than 60, so the text fills a little over four blocks and
  // ends in a partial one.
  const std::string text = ShapedLog(static_cast<int>(5.5 * bs / 60));
  const std::string source = dir + "/p.log";
  WriteFile(source, text);

  // The on-demand build of a reference copy.
  const std::string reference = BuildContainer(dir, "ref.log", text, bs);
  ASSERT_TRUE(ExtraSections::Build(reference, std::nullopt, {}).Written);

  // The job starts before the container exists. It reads the source file directly, which is why it
  // has no feed.
  auto job = ExtraSections::Pending::Start(source, source + ".tnkz", {});
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->Feed());
  SidecarSourceKey key = SidecarFiles::SourceKey(source);
  PartialSidecar state = PartialSidecar::ForWholeFile(source, source + ".tnkz", key.Length, key.Time, 0,
                                                      core::NewlineStyle::Lf, core::LineSeparator{}, 256, bs);
  auto appender = SidecarAppender::Begin(state);
  ASSERT_TRUE(appender);
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  // The pieces follow each other without gaps but are not aligned to blocks, so the appender has
  // to cut the blocks itself.
  for (size_t at = 0; at < text.size(); at += 100'000)
    appender->Append(static_cast<int64_t>(at), {bytes + at, std::min<size_t>(100'000, text.size() - at)});
  ASSERT_TRUE(appender->FinishAsync());
  appender->DisposeAsync();
  const std::string container = source + ".tnkz";
  ExtraSections::AfterCreate(container, std::move(job), {}, false);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
  // Only kinds 1 and 2 are compared byte for byte; the build log holds timings, which differ
  // between runs.
  EXPECT_EQ(SectionBytes(container, 1), SectionBytes(reference, 1));
  EXPECT_EQ(SectionBytes(container, 2), SectionBytes(reference, 2));
  EXPECT_FALSE(ExtraSections::Pending::Start(dir + "/missing.log", dir + "/missing.log.tnkz", {}));
}

// Without a thread of its own there is no collection alongside: no job, and
// the sections come from the finished container.
TEST(ExtraSectionsPending, NoJobWhenItsThreadCannotStart) {
  const std::string dir = core::test_files::MakeTempDir();
  const int32_t bs = SidecarBuilder::kDefaultBlockSize;
  const std::string text = ShapedLog(static_cast<int>(2.5 * bs / 60));
  const std::string source = dir + "/r.log";
  WriteFile(source, text);
  const std::string container = BuildContainer(dir, "c.log", text, bs);
  {
    // Threads are refused only inside this scope. Both ways to start must then return null rather
    // than throw, and the later build may use threads again.
    testing::RefusedThreads refused(0);
    EXPECT_EQ(ExtraSections::Pending::Start(source, source + ".tnkz", {}), nullptr);
    EXPECT_EQ(ExtraSections::Pending::StartFeed(container, 0, {}), nullptr);
  }
  // A null job is valid here and means that the sections are built from the finished container.
  ExtraSections::AfterCreate(container, nullptr, {}, false);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
}

// Feeds a text to a job the way the container builder does.
void FeedText(skeleton::BlockFeed& feed, const std::string& text) {
  // Keeps the rules of the feed: blocks in text order, each one full except the last, and Complete
  // only after the last block. Each buffer is moved into the feed, with its used length passed
  // beside it.
  const int32_t bs = feed.BlockSize();
  for (size_t at = 0; at < text.size(); at += static_cast<size_t>(bs)) {
    const size_t n = std::min<size_t>(static_cast<size_t>(bs), text.size() - at);
    PooledBuffer buffer = BufferPool::Shared().Rent(n);
    std::memcpy(buffer.data(), text.data() + at, n);
    feed.Add(std::move(buffer), static_cast<int32_t>(n));
  }
  feed.Complete();
}

TEST(ExtraSectionsPending, FedCollectionGivesTheSameSections) {
  const std::string dir = core::test_files::MakeTempDir();
  const int32_t bs = SidecarBuilder::kDefaultBlockSize;
  const std::string text = ShapedLog(static_cast<int>(4.3 * bs / 60), 9);
  const std::string container = BuildContainer(dir, "f.log", text, bs);
  const std::string reference = BuildContainer(dir, "ref.log", text, bs);
  ASSERT_TRUE(ExtraSections::Build(reference, std::nullopt, {}).Written);

  // Half the text length serves as the lower bound, which must not exceed the real size;
  // FeedThatEndsBelowItsLowerBound shows the failure when it does.
  auto job = ExtraSections::Pending::StartFeed(container, static_cast<int64_t>(text.size()) / 2, {});
  ASSERT_TRUE(job->Feed());
  FeedText(*job->Feed(), text);
  ASSERT_TRUE(job->Finish(container));
  job->Dispose();
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(SectionBytes(container, 1), SectionBytes(reference, 1));
  EXPECT_EQ(SectionBytes(container, 2), SectionBytes(reference, 2));

  // A container that came out different from what was fed: refused.
  const std::string other = BuildContainer(dir, "g.log", text + "more\n", bs);
  job = ExtraSections::Pending::StartFeed(other, 0, {});
  FeedText(*job->Feed(), text);
  EXPECT_FALSE(job->Finish(other));
  EXPECT_TRUE(Kinds(other).empty());
  // So AfterCreate builds from the container itself.
  job = ExtraSections::Pending::StartFeed(other, 0, {});
  // AfterCreate takes over the job, sees it refuse and builds from the container, so the caller
  // gets the sections either way.
  FeedText(*job->Feed(), text);
  ExtraSections::AfterCreate(other, std::move(job), {}, false);
  EXPECT_EQ(Kinds(other), (std::vector<int32_t>{1, 2, 4}));
}

TEST(ExtraSectionsPending, AlongsideABuildFromACompressedSource) {
  const std::string dir = core::test_files::MakeTempDir();
  const int32_t bs = SidecarBuilder::kDefaultBlockSize;
  const std::string text = ShapedLog(static_cast<int>(3.2 * bs / 60), 17);
  const std::string gz = dir + "/c.log.gz";
  gzFile out = gzopen(gz.c_str(), "wb");
  ASSERT_TRUE(out);
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  gzclose(out);

  const std::string container = gz + ".tnkz";
  // The text length is not known before the source is unpacked, so the lower bound is derived from
  // the compressed size.
  auto job = ExtraSections::Pending::StartFeed(
      container, ExtraSections::MinBytesOf("gz", static_cast<int64_t>(fs::file_size(gz))), {});
  auto source = CompressedTextSource::Open(gz, core::CompressedKind::Gzip, 0);
  // The builder itself hands its blocks to the job while it writes, so the source is unpacked once
  // for both.
  SidecarBuilder::BuildFromStreamAsync(*source, container, 256, SidecarBuilder::kDefaultBlockSize, {}, std::nullopt,
                                       job->Feed());
  source->Dispose();
  ExtraSections::AfterCreate(container, std::move(job), {}, false);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4}));
  ExpectSectionsDescribe(container, text, bs);

  // The same sections as a build on demand over the finished container.
  const std::string reference = BuildContainer(dir, "ref.log", text, bs);
  ASSERT_TRUE(ExtraSections::Build(reference, std::nullopt, {}).Written);
  EXPECT_EQ(SectionBytes(container, 1), SectionBytes(reference, 1));
  EXPECT_EQ(SectionBytes(container, 2), SectionBytes(reference, 2));
}

TEST(ExtraSectionsPending, StoppedFeedsAndBusyLocks) {
  const std::string dir = core::test_files::MakeTempDir();
  const int32_t bs = SidecarBuilder::kDefaultBlockSize;
  const std::string text = ShapedLog(static_cast<int>(3.5 * bs / 60), 4);
  const std::string container = BuildContainer(dir, "h.log", text, bs);

  // The build failed after one block: the collection stops, nothing stored.
  auto job = ExtraSections::Pending::StartFeed(container, 0, {});
  PooledBuffer first = BufferPool::Shared().Rent(static_cast<size_t>(bs));
  std::memcpy(first.data(), text.data(), static_cast<size_t>(bs));
  job->Feed()->Add(std::move(first), bs);
  // Fail ends the feed without declaring the text complete, so Finish must return false instead of
  // storing sections for a single block.
  job->Feed()->Fail();
  EXPECT_FALSE(job->Finish(container));
  job.reset();
  EXPECT_TRUE(Kinds(container).empty());

  // Disposed without finishing (a cancelled build): returns promptly.
  job = ExtraSections::Pending::StartFeed(container, 0, {});
  // The feed is neither completed nor failed here, so Dispose has to stop a collection that still
  // waits for blocks. The second call must do nothing.
  job->Dispose();
  job->Dispose();

  // The lock is busy when the job finishes: nothing stored, the caller builds.
  job = ExtraSections::Pending::StartFeed(container, 0, {});
  FeedText(*job->Feed(), text);
  {
    auto lock = BuildLock::TryTake(container);
    // The collection itself succeeded; only the lock stands in the way. Finish reports this to the
    // caller by returning false.
    EXPECT_FALSE(job->Finish(container));
  }
  EXPECT_TRUE(Kinds(container).empty());

  // A builder that hands over a short block before the last: the
  // collection fails with invalid data, and the job declines instead of
  // failing its caller.
  job = ExtraSections::Pending::StartFeed(container, 0, {});
  for (int i = 0; i < 3; ++i) {
    PooledBuffer b = BufferPool::Shared().Rent(static_cast<size_t>(bs));
    std::memcpy(b.data(), text.data(), static_cast<size_t>(bs));
    // The middle one of three blocks has half the length, which breaks the rule that only the last
    // block may be short.
    job->Feed()->Add(std::move(b), i == 1 ? bs / 2 : bs);
  }
  job->Feed()->Complete();
  EXPECT_FALSE(job->Finish(container));
  // The job has already been finished without success. AfterCreate must cope with that and fall
  // back to the container.
  ExtraSections::AfterCreate(container, std::move(job), {}, false);
  EXPECT_EQ(Kinds(container), (std::vector<int32_t>{1, 2, 4})) << "built from the container instead";

  // The caller's cancellation reaches the collection.
  CancellationSource cancel;
  job = ExtraSections::Pending::StartFeed(container, 0, cancel.Token());
  cancel.Cancel();
  // A cancelled collection makes Finish return false, while a cancelled Build throws
  // CancelledError.
  EXPECT_FALSE(job->Finish(container));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".work"), std::string::npos) << e.path();
}

TEST(ExtraSectionsBuild, HoldForWriteWaitsForTheLock) {
  const std::string container = core::test_files::MakeTempDir() + "/w.tnkz";
  // The holder owns the lock until it is reset, and a second request meanwhile comes back empty,
  // even from the same process.
  auto held = ExtraSections::HoldForWrite(container, 1);
  ASSERT_TRUE(held);
  EXPECT_FALSE(ExtraSections::HoldForWrite(container, 2));
  // Releases the lock from another thread. The join makes sure it is free before the next request.
  std::thread releaser([&] { held.reset(); });
  releaser.join();
  // The holder is a temporary that is gone at the end of this statement, so the lock is free
  // again. The request with 0 still gets nothing.
  EXPECT_TRUE(ExtraSections::HoldForWrite(container, 2));
  EXPECT_FALSE(ExtraSections::HoldForWrite(container, 0));
}

TEST(ExtraSectionsCollect, FeedThatEndsBelowItsLowerBound) {
  // A feed told that the text has at least 400 blocks, of a text that turns
  // out to hold 17: the first 16 blocks hold too many shapes for 400 blocks
  // but not for 17, so counting stopped early on a wrong guess.
  const int32_t bs = 4096;
  std::string text = ShapelessLog(20'000);
  // Cuts after the last newline at or before offset 65'536. The lines added next push the size
  // just past 16 full blocks, so a short 17th block exists.
  text.resize(text.rfind('\n', 16 * static_cast<size_t>(bs)) + 1);
  while (text.size() <= 16 * static_cast<size_t>(bs)) text += "a: a\n";
  skeleton::BlockFeed feed(bs, 400 * static_cast<int64_t>(bs));
  // Collect takes the blocks on the test's own thread, so they have to be fed from another one.
  std::thread producer([&] { FeedText(feed, text); });
  ExtraSections::Geometry geometry{bs, -1, -1, core::NewlineStyle::Lf, -1};
  const std::string work = core::test_files::MakeTempDir() + "/w.work";
  ExtraSections::Options options;
  options.Workers = 2;
  // Neither a skeleton nor a declined record would be right here, as the early stop rested on a
  // false bound. The collection therefore throws.
  EXPECT_THROW(SectionCollection::Collect(feed, geometry, options, work, {}, &feed), InvalidOperationError);
  // The collection may have ended with blocks still to come. Closing the feed first lets the
  // producer finish, so the join does not hang; feed and text must outlive that thread.
  feed.Close();
  producer.join();
}

TEST(ExtraSectionsCollect, OwnThreadsPassTheFirstFailureOn) {
  for (int32_t workers : {1, 3}) {
    // The workers share this counter, so it is atomic. The two vectors need no lock because each
    // worker writes only its own element.
    std::atomic<int> taken{0};
    std::vector<int> inits(3, 0), finals(3, 0);
    int32_t next_item = 0;
    std::atomic<int> stops{0};
    try {
      SectionCollection::OnOwnThreads(
          [&](int32_t& item) {
            // The item source changes next_item without a lock, so it relies on being called by
            // one worker at a time.
            if (next_item >= 1000) return false;
            item = next_item++;
            return true;
          },
          workers, [&](int32_t w) { inits[w] = 1; },
          [&](int32_t item, int32_t) {
            ++taken;
            if (item == 10) throw InvalidDataError("item 10");
          },
          [&](int32_t w) { finals[w] = 1; }, [&] { ++stops; });
      FAIL();
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "item 10");
    }
    // The stop callback runs once for the whole run, while the start and end callbacks run once
    // per worker, even when an item failed.
    EXPECT_EQ(stops.load(), 1);
    for (int32_t w = 0; w < workers; ++w) {
      EXPECT_EQ(inits[w], 1);
      EXPECT_EQ(finals[w], 1);
    }
    // Items 0 to 10 make 11. With three workers the others may already hold later items when item
    // 10 fails, so the count is fixed only for one.
    if (workers == 1) {
      EXPECT_EQ(taken.load(), 11) << "nothing is taken after a failure";
    }
  }
}

}  // namespace
}  // namespace tarnik::qor
