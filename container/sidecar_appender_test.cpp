/*
 * Tests that a container made by pushing a file's text into SidecarAppender has the same bytes as
 * the one SidecarBuilder makes from the file itself, and that an appender which cannot finish
 * leaves no container behind. StateFor prepares a PartialSidecar, Begin or Resume opens an
 * appender on it, Push feeds the text, and FinishAsync completes the file. The state outlives each
 * appender and carries the progress, so a test can dispose one appender and continue with another.
 * Comparisons with the builder need the same block size and block lines on both sides, and the
 * builder's metadata record cut off.
 */
#include "container/sidecar_appender.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "container/compressed_byte_source.h"
#include "container/sidecar_builder.h"
#include "container/format/sidecar_files.h"
#include "container/format/tnkz_layout.h"
#include "container/format/tnkz_test_support.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;
using core::NewlineStyle;
using core::test_files::MakeTempDir;
using core::test_files::ReadFile;
using core::test_files::WriteFile;
using core::test_files::WriteTempFile;
using test_support::LogText;

// A view of the string's own storage. Append copies what it takes into its block buffer, so the
// string has to live only until the call returns.
std::span<const std::byte> Bytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// The container without its metadata record (which carries a creation time).
std::string WithoutMetadata(const std::string& path) {
  std::string bytes = ReadFile(path);
  // The last 16 bytes are a little-endian position and then the mark. The position says where the
  // record begins, so cutting there leaves exactly the container before it; a file without the
  // mark is returned whole.
  if (bytes.size() >= 16 && bytes.substr(bytes.size() - 8) == "TNKZMETA")
    bytes.resize(static_cast<size_t>(le::I64(bytes.data() + bytes.size() - 16)));
  return bytes;
}

// Takes the block size before the block lines, whereas the BuildAsync calls below pass the lines
// first. Length and time come from the file as it is now, so the source must be written in full
// before this is called.
PartialSidecar StateFor(const std::string& source, int32_t block_size, int32_t block_lines = 256) {
  SidecarSourceKey key = SidecarFiles::SourceKey(source);
  return PartialSidecar::ForWholeFile(source, source + ".tnkz", key.Length, key.Time, 0, NewlineStyle::Lf,
                                      core::LineSeparator{}, block_lines, block_size);
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is iterated in no particular order; sorting allows comparison with a plain list in
  // name order.
  std::sort(names.begin(), names.end());
  return names;
}

// Pushes [from, to) of the text in pieces of `piece` bytes, each piece
// reaching `overlap` bytes back into the previous one.
void Push(SidecarAppender& a, const std::string& text, size_t from, size_t to, size_t piece, size_t overlap = 0) {
  for (size_t at = from; at < to; at += piece) {
    // The reach back never goes before `from`. With pieces of 3000 and an overlap of 700 from 0,
    // the pushes are [0, 3000), [2300, 6000), [5300, 9000): Append skips the 700 bytes it already
    // has and takes 3000 new ones.
    size_t start = at >= overlap + from ? at - overlap : from;
    size_t end = std::min(to, at + piece);
    a.Append(static_cast<int64_t>(start), Bytes(text).subspan(start, end - start));
  }
}

TEST(SidecarAppenderTest, ProducesTheBuildersContainerWhateverThePushes) {
  std::string text = LogText(2000);
  std::string source = WriteTempFile(text, "a.log");
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 16, source + ".built", 4096, {});
  const std::string expected = WithoutMetadata(source + ".built");

  struct Case {
    const char* what;
    size_t piece;
    size_t overlap;
  } cases[] = {{"whole blocks", 4096, 0}, {"odd pieces", 1000, 0}, {"overlapping", 3000, 700},
               {"tiny overlapping", 7, 3}, {"everything at once", 1 << 30, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartialSidecar state = StateFor(source, 4096, 16);
    auto appender = SidecarAppender::Begin(state);
    ASSERT_TRUE(appender);
    Push(*appender, text, 0, text.size(), c.piece, c.overlap);
    // A stretch that lies wholly behind what was taken changes nothing.
    appender->Append(10, Bytes(text).subspan(10, 100));
    // The late stretch was covered completely by the bytes taken, so it neither breaks the
    // appender nor shifts its position, and the finish still succeeds.
    EXPECT_TRUE(appender->FinishAsync());
    appender->DisposeAsync();
    EXPECT_TRUE(state.TempPath.empty());
    // Read without cutting anything off: a finish given no metadata appends no record.
    EXPECT_EQ(ReadFile(source + ".tnkz"), expected);
    // The finish has cleared TempPath, so discarding the state must not touch the container that
    // took its name.
    state.Discard();
    EXPECT_TRUE(fs::exists(source + ".tnkz"));
    fs::remove(source + ".tnkz");
  }
}

// Under a limit on threads the appender works with the threads it gets:
// with no collector thread the pushing thread writes each block as it is
// pushed, with no worker the block is also compressed there. A build of a
// whole file likewise produces on its caller's thread.
TEST(SidecarAppenderTest, ProducesTheSameContainerOnTheThreadsItCanStart) {
  std::string text = LogText(2000);
  std::string source = WriteTempFile(text, "a.log");
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 16, source + ".built", 4096, {});
  const std::string expected = WithoutMetadata(source + ".built");
  for (const int allowed : {0, 1, 2}) {
    SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
    PartialSidecar state = StateFor(source, 4096, 16);
    {
      // The limit lasts for this scope. The appender is declared after it and so is gone before
      // the limit is lifted.
      testing::RefusedThreads refused(allowed);
      auto appender = SidecarAppender::Begin(state);
      ASSERT_TRUE(appender);
      // Blocks are not aligned with the pushes: the fifth piece of 1000 fills the first block of
      // 4096 with its first 96 bytes and leaves 904 for the next. Without a collector thread that
      // block is written before this Append returns.
      Push(*appender, text, 0, text.size(), 1000);
      EXPECT_TRUE(appender->FinishAsync());
      appender->DisposeAsync();
    }
    EXPECT_EQ(ReadFile(source + ".tnkz"), expected);
    fs::remove(source + ".tnkz");
    // The builder of a whole file too.
    {
      testing::RefusedThreads refused(allowed);
      SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 16, source + ".refused", 4096, {});
    }
    EXPECT_EQ(WithoutMetadata(source + ".refused"), expected);
    fs::remove(source + ".refused");
  }
}

TEST(SidecarAppenderTest, GapBreaksTheAppenderAndNothingIsMoved) {
  std::string text = LogText(300);
  std::string source = WriteTempFile(text, "g.log");
  PartialSidecar state = StateFor(source, 1024);
  auto appender = SidecarAppender::Begin(state);
  ASSERT_TRUE(appender);
  appender->Append(0, Bytes(text).first(5000));
  // 5000 bytes are taken, so a stretch starting at 5001 misses one byte.
  appender->Append(5001, Bytes(text).subspan(5001));
  EXPECT_TRUE(appender->IsBroken());
  // The right continuation comes too late: a broken appender takes nothing more, so the gap cannot
  // be closed afterwards.
  appender->Append(5000, Bytes(text).subspan(5000));
  EXPECT_FALSE(appender->FinishAsync());
  appender->DisposeAsync();
  EXPECT_FALSE(fs::exists(source + ".tnkz"));
  // Disposing closes the temporary file but leaves it in place; removing it is up to the state's
  // Discard.
  EXPECT_TRUE(fs::exists(state.TempPath));
  state.Discard();
  EXPECT_EQ(FilesIn(fs::path(source).parent_path()), std::vector<std::string>{"g.log"});
}

TEST(SidecarAppenderTest, FinishesOnlyWithExactlyTheSourceLength) {
  std::string text = LogText(100);  // not a multiple of the block size
  std::string source = WriteTempFile(text, "l.log");
  ASSERT_NE(text.size() % 1024, 0u);
  {
    // One byte short: the last block would expand to less than the header says.
    PartialSidecar state = StateFor(source, 1024);
    auto a = SidecarAppender::Begin(state);
    a->Append(0, Bytes(text).first(text.size() - 1));
    // The finish flushes the short last block first, so the number of blocks may well be right;
    // the count of bytes taken still differs from SourceLength and the finish returns false.
    EXPECT_FALSE(a->FinishAsync());
    a->DisposeAsync();
    EXPECT_FALSE(fs::exists(source + ".tnkz"));
    state.Discard();
  }
  {
    // More than the length (the file grew): the rest is ignored.
    PartialSidecar state = StateFor(source, 1024);
    auto a = SidecarAppender::Begin(state);
    std::string grown = text + "appended later\n";
    a->Append(0, Bytes(grown));
    EXPECT_EQ(a->AcceptedTo(), static_cast<int64_t>(text.size()));
    EXPECT_TRUE(a->FinishAsync());
    EXPECT_EQ(state.ScannedTo(), static_cast<int64_t>(text.size()));
    a->DisposeAsync();
    auto reader = CompressedByteSource::TryOpen(source + ".tnkz", source);
    ASSERT_TRUE(reader);
    // Ten bytes more than the text, so a container holding any of the appended line would show in
    // the count returned by Read.
    std::string back(text.size() + 10, '\0');
    EXPECT_EQ(reader->Read(0, {reinterpret_cast<std::byte*>(back.data()), back.size()}),
              static_cast<int32_t>(text.size()));
    EXPECT_EQ(back.substr(0, text.size()), text);
    // The appended line would have made it 101.
    EXPECT_EQ(TnkzLayout::Read(source + ".tnkz")->TotalLines, 100);
  }
}

TEST(SidecarAppenderTest, BeginAndResumeRefuseUnusableStates) {
  std::string dir = MakeTempDir();
  std::string empty = dir + "/empty.log";
  WriteFile(empty, "");
  PartialSidecar none = StateFor(empty, 1024);
  EXPECT_EQ(SidecarAppender::Begin(none), nullptr);
  // The state is refused before a temporary file is created.
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"empty.log"});

  std::string source = dir + "/s.log";
  WriteFile(source, LogText(200));
  PartialSidecar state = StateFor(source, 1024);
  // Each case changes a copy, so one refusal cannot affect the next. The copies share one
  // TempPath, which is why a file written there is removed again before the next case.
  PartialSidecar no_temp = state;
  no_temp.TempPath.clear();
  EXPECT_EQ(SidecarAppender::Begin(no_temp), nullptr);
  PartialSidecar started = state;
  started.NextBlock = 1;
  EXPECT_EQ(SidecarAppender::Begin(started), nullptr);
  EXPECT_EQ(SidecarAppender::Resume(state), nullptr) << "nothing written yet";
  PartialSidecar bad_dir = state;
  bad_dir.TempPath = dir + "/no/such/dir/x.building";
  EXPECT_EQ(SidecarAppender::Begin(bad_dir), nullptr);
  PartialSidecar done = state;
  done.NextBlock = done.BlockCount;
  // With a file at the path, its absence cannot be the reason for the refusal.
  WriteFile(done.TempPath, "x");
  EXPECT_EQ(SidecarAppender::Resume(done), nullptr);
  fs::remove(done.TempPath);
  PartialSidecar missing = state;
  missing.NextBlock = 1;
  EXPECT_FALSE(missing.CanResume());
  EXPECT_EQ(SidecarAppender::Resume(missing), nullptr);
  PartialSidecar short_tables = state;
  short_tables.NextBlock = 1;
  // The table needs BlockCount + 1 offsets, the last being the end of the last block. One fewer is
  // refused before the file is opened.
  short_tables.Offsets.pop_back();
  WriteFile(short_tables.TempPath, std::string(200, '\0'));
  EXPECT_EQ(SidecarAppender::Resume(short_tables), nullptr);
  fs::remove(short_tables.TempPath);
}

TEST(SidecarAppenderTest, DisposeKeepsCompleteBlocksAndResumeFinishes) {
  std::string text = LogText(1500);
  std::string source = WriteTempFile(text, "r.log");
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 8, source + ".built", 2048, {});
  const std::string expected = WithoutMetadata(source + ".built");

  PartialSidecar state = StateFor(source, 2048, 8);
  {
    auto a = SidecarAppender::Begin(state);
    ASSERT_TRUE(a);
    // Five whole blocks and 100 bytes of a sixth. Disposing does not flush the partial block, so
    // those 100 bytes are dropped.
    a->Append(0, Bytes(text).first(5 * 2048 + 100));
    a->DisposeAsync();
    a->DisposeAsync();
  }
  // Safe to read here because disposing has joined the collector thread, which advances the state.
  EXPECT_EQ(state.NextBlock, 5);
  EXPECT_EQ(state.ScannedTo(), 5 * 2048);
  // The file ends where block 5 would start; tables and header are written only by a finish.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(state.TempPath)), state.Offsets[5]);
  EXPECT_TRUE(state.CanResume());
  EXPECT_FALSE(fs::exists(source + ".tnkz"));

  auto b = SidecarAppender::Resume(state);
  ASSERT_TRUE(b);
  // Pushing starts again at 10240, the end of the last whole block, not at 10340 where the first
  // appender stopped: starting there would be a gap.
  Push(*b, text, 5 * 2048, text.size(), 3333);
  EXPECT_TRUE(b->FinishAsync());
  // Must come before the disposal, after which the call would raise ObjectDisposedError instead.
  EXPECT_THROW(b->FinishAsync(), InvalidOperationError);
  b->DisposeAsync();
  EXPECT_EQ(ReadFile(source + ".tnkz"), expected);
}

// A resume through the caller's own new file (as a merged container's
// append makes one beside the old container): the appender writes through
// the file's descriptor and the finish moves it into place; a resume that
// does not finish leaves the file to its owner, who removes it.
TEST(SidecarAppenderTest, ResumeThroughTheCallersFileFinishesOrLeavesItToTheCaller) {
  std::string text = LogText(1500);
  std::string source = WriteTempFile(text, "own.log");
  const std::string folder = fs::path(source).parent_path().string();
  SidecarBuilder::BuildAsync(source, 0, NewlineStyle::Lf, 8, source + ".built", 2048, {});
  const std::string expected = WithoutMetadata(source + ".built");
  // The unfinished case runs first, as the finished one leaves a container that would spoil the
  // check for its absence.
  for (const bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finished" : "left");
    PartialSidecar state = StateFor(source, 2048, 8);
    {
      auto a = SidecarAppender::Begin(state);
      ASSERT_TRUE(a);
      a->Append(0, Bytes(text).first(5 * 2048 + 100));
      a->DisposeAsync();
    }
    ASSERT_EQ(state.NextBlock, 5);
    const std::string blocks = ReadFile(state.TempPath).substr(0, static_cast<size_t>(state.Offsets[5]));
    state.Discard();
    {
      core::AtomicFile file = core::AtomicFile::Create(source + ".tnkz", SidecarBuilder::TemporaryOptions());
      // Written from position 0, the header's room included, so the blocks lie at the offsets the
      // state already records.
      ASSERT_EQ(::pwrite(file.Descriptor(), blocks.data(), blocks.size(), 0), static_cast<ssize_t>(blocks.size()));
      auto b = SidecarAppender::Resume(state, file);
      ASSERT_TRUE(b);
      EXPECT_EQ(state.TempPath, file.Path());
      Push(*b, text, 5 * 2048, text.size(), 3333);
      if (finish) {
        EXPECT_TRUE(b->FinishAsync());
      }
      b->DisposeAsync();
      // Only a finish commits the file. An uncommitted one is removed when `file` leaves this
      // scope, so the folder is checked after it.
      EXPECT_EQ(file.Committed(), finish);
    }
    EXPECT_EQ(fs::exists(source + ".tnkz"), finish);
    if (finish) {
      EXPECT_EQ(ReadFile(source + ".tnkz"), expected);
    }
    std::vector<std::string> left = {"own.log", "own.log.built"};
    if (finish) left.push_back("own.log.tnkz");
    EXPECT_EQ(FilesIn(folder), left);
  }
}

TEST(SidecarAppenderTest, WriteFailureReachesTheCallerWithoutHanging) {
  // Every write to /dev/full fails with "no space".
  std::string text;
  // Random bytes hardly compress, so the 96 blocks of 65536 bytes stay large; the fixed seed gives
  // the same text on each run.
  std::mt19937 rng(3);
  for (int i = 0; i < 6 << 20; ++i) text += static_cast<char>(rng());
  std::string source = WriteTempFile(text, "full.log");
  PartialSidecar state = StateFor(source, 65536);
  state.TempPath = "/dev/full";
  state.ContainerPath = source + ".tnkz";
  auto a = SidecarAppender::Begin(state);
  if (!a) GTEST_SKIP() << "/dev/full is not writable here";
  bool raised = false;
  // The collector fails on its own thread, so the error may surface in a later push or only in the
  // finish; both are inside the try.
  try {
    Push(*a, text, 0, text.size(), 1 << 20);
    a->FinishAsync();
  } catch (const IoError&) {
    raised = true;
  }
  EXPECT_TRUE(raised);
  a->DisposeAsync();
  EXPECT_FALSE(fs::exists(source + ".tnkz"));
}

}  // namespace
}  // namespace tarnik::qor
