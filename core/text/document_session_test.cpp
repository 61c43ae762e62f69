#include "core/text/document_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <thread>
#include <vector>

#include "core/text/long_line.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"
#include "runtime/thread_refusal_test_support.h"
#include "runtime/ticks.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;
using test_files::WriteTempFile;

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::string ReadAll(IByteSource& source, int64_t offset, size_t n) {
  std::string out(n, '\0');
  int32_t got = source.Read(offset, std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), n));
  out.resize(static_cast<size_t>(got));
  return out;
}

TEST(ByteSources, ReadContract) {
  std::string path = WriteTempFile("0123456789");
  LiveFileByteSource live(path);
  SequentialFileByteSource seq(path);
  for (IByteSource* s : {static_cast<IByteSource*>(&live), static_cast<IByteSource*>(&seq)}) {
    EXPECT_EQ(s->Length(), 10);
    EXPECT_EQ(ReadAll(*s, 0, 4), "0123");
    EXPECT_EQ(ReadAll(*s, 8, 10), "89");  // stops at Length
    EXPECT_EQ(ReadAll(*s, 10, 4), "");
    EXPECT_EQ(ReadAll(*s, 3, 0), "");
    try {
      s->Read(-1, {});
      ADD_FAILURE() << "negative offset accepted";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "offset");
    }
  }
  // The live source keeps the length of its open; the sequential one follows Refresh.
  Append(path, "abc");
  EXPECT_EQ(ReadAll(live, 8, 10), "89");
  EXPECT_EQ(ReadAll(seq, 8, 10), "89");
  EXPECT_EQ(seq.Refresh(), 13);
  EXPECT_EQ(ReadAll(seq, 8, 10), "89abc");
  // A truncated file gives short reads without an error.
  ASSERT_EQ(::truncate(path.c_str(), 5), 0);
  EXPECT_EQ(ReadAll(live, 3, 7), "34");
  EXPECT_EQ(ReadAll(live, 6, 4), "");
  live.Dispose();
  EXPECT_THROW(live.Read(0, {}), ObjectDisposedError);
  EXPECT_THROW(LiveFileByteSource(path + ".missing"), IoError);
}

TEST(ByteSources, LinkedFileFollowsChains) {
  std::string dir = test_files::MakeTempDir();
  test_files::WriteFile(dir + "/target.log", "twelve bytes");
  fs::create_symlink("target.log", dir + "/link1");
  fs::create_symlink(dir + "/link1", dir + "/link2");
  FileInfo info = LinkedFile::Info("link2", dir);
  EXPECT_TRUE(info.Exists);
  EXPECT_EQ(info.Length, 12);
  EXPECT_EQ(info.Path, (fs::canonical(dir) / "target.log").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/target.log").c_str(), &st), 0);
  EXPECT_EQ(info.LastWriteTicks, TicksFromTimespec(st.st_mtim));
  EXPECT_FALSE(LinkedFile::Info("absent", dir).Exists);
  fs::create_symlink(dir + "/loop2", dir + "/loop1");
  fs::create_symlink(dir + "/loop1", dir + "/loop2");
  EXPECT_THROW(LinkedFile::Info(dir + "/loop1"), IoError);
}

// Sources read by position need a regular file: a named pipe without a
// writer, a folder or a device is refused at once, never waited on.
TEST(ByteSources, OnlyRegularFilesAreOpenedAndNothingWaits) {
  std::string dir = test_files::MakeTempDir();
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::function<void(const std::string&)> openers[] = {
      [](const std::string& p) { LiveFileByteSource s(p); },
      [](const std::string& p) { SequentialFileByteSource s(p); },
      [](const std::string& p) { PosixFile::OpenRead(p); },
      [](const std::string& p) { DocumentSession::Open(p); },
  };
  for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    for (const auto& open : openers) {
      try {
        open(path);
        ADD_FAILURE() << "opened";
      } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "not a regular file: " + path);
      }
    }
    EXPECT_FALSE(PosixFile::TryOpenRead(path).IsOpen());
  }
  // Regular files open as before, and missing ones keep their message.
  std::string file = dir + "/f.txt";
  test_files::WriteFile(file, "x");
  EXPECT_TRUE(PosixFile::TryOpenRead(file).IsOpen());
  EXPECT_EQ(LiveFileByteSource(file).Length(), 1);
  EXPECT_THROW(LiveFileByteSource(dir + "/absent"), IoError);
}

// ".." in a link's target, or in the path itself, counts from where the
// kernel stands after a linked folder: the folder the link points to.
TEST(ByteSources, LinkedFileResolvesDotDotAfterALinkedFolder) {
  std::string dir = test_files::MakeTempDir();
  fs::create_directories(dir + "/real/dir");
  test_files::WriteFile(dir + "/real/t.txt", "in real");
  test_files::WriteFile(dir + "/t.txt", "at the top, longer");
  fs::create_symlink("real/dir", dir + "/alias");
  fs::create_symlink("../t.txt", dir + "/real/dir/l");
  const std::string want = (fs::canonical(dir) / "real/t.txt").string();
  struct Case {
    std::string path;
    std::string base;
  } cases[] = {
      {"alias/l", dir},
      {dir + "/alias/l", ""},
      {"alias/../t.txt", dir},
      {"real/dir/l", dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileInfo info = LinkedFile::Info(c.path, c.base);
    EXPECT_TRUE(info.Exists);
    EXPECT_EQ(info.Length, 7);
    EXPECT_EQ(info.Path, want);
  }
}

TEST(DocumentSession, OpenIndexAndConvert) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\r\n";
  std::string path = WriteTempFile("\xEF\xBB\xBF" + text);
  auto session = DocumentSession::Open(path);
  EXPECT_EQ(session->Detected().DisplayName, "UTF-8 (BOM)");
  EXPECT_EQ(session->Newline(), NewlineStyle::CrLf);
  EXPECT_EQ(session->TopByteOffset(), 3);
  EXPECT_EQ(session->DisplayName(), "file.txt");
  try {
    session->Document().OffsetToLineIndex(10);
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "索引未構築です。");
  }
  std::atomic<int> completed{0};
  session->IndexCompleted.push_back([&](DocumentSession&) { ++completed; });
  auto first = session->BuildIndexAsync();
  auto second = session->BuildIndexAsync();  // completes at once while the first builds
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  first.get();
  EXPECT_EQ(completed.load(), 1);
  EXPECT_TRUE(session->IsIndexed());
  EXPECT_FALSE(session->IsIndexing());
  EXPECT_EQ(session->Mode(), ViewMode::Line);
  EXPECT_EQ(session->TopLine(), 0);
  EXPECT_EQ(*session->Document().TotalLines(), 1000);
  EXPECT_EQ(session->Document().OffsetToLineIndex(3 + 8), 1);  // "line 0\r\n" is 8 bytes
  session->BuildIndexAsync().get();  // already indexed: nothing happens
  EXPECT_EQ(completed.load(), 1);
  session->Dispose();
  session->Dispose();
}

// Without a thread for the build the index is built on the calling thread:
// the future is ready when the call returns.
TEST(DocumentSession, BuildsTheIndexHereWhenItsThreadCannotStart) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  auto session = DocumentSession::Open(WriteTempFile(text));
  std::atomic<int> completed{0};
  std::thread::id built_on;
  session->IndexCompleted.push_back([&](DocumentSession&) {
    ++completed;
    built_on = std::this_thread::get_id();
  });
  std::shared_future<void> build;
  {
    testing::RefusedThreads refused(0);
    build = session->BuildIndexAsync();
  }
  EXPECT_EQ(build.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  build.get();
  EXPECT_EQ(completed.load(), 1);
  EXPECT_EQ(built_on, std::this_thread::get_id());
  EXPECT_TRUE(session->IsIndexed());
  EXPECT_FALSE(session->IsIndexing());
  EXPECT_EQ(*session->Document().TotalLines(), 1000);
  session->Dispose();
}

TEST(DocumentSession, ScanSourceFollowsTheFile) {
  std::string path = WriteTempFile("a\nb\n");
  auto session = DocumentSession::Open(path);
  IByteSource& scan = session->ScanSource();
  EXPECT_NE(&scan, &session->Source());
  EXPECT_EQ(scan.Length(), 4);
  Append(path, "c\n");
  EXPECT_EQ(session->ScanSource().Length(), 6);  // refreshed on the next call
  EXPECT_EQ(session->Source().Length(), 4);

  std::string gone = WriteTempFile("x\n", "gone.txt");
  auto other = DocumentSession::Open(gone);
  fs::remove(gone);
  EXPECT_EQ(&other->ScanSource(), &other->Source());

  auto memory = DocumentSession::CreateAsync("mem", std::make_unique<MemoryByteSource>("m\n"), {});
  EXPECT_EQ(&memory->ScanSource(), &memory->Source());
}

TEST(DocumentSession, InstallPrebuiltIndex) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "x\n";
  std::string path = WriteTempFile(text);
  // Checkpoints as a container would store them.
  PrebuiltLineIndex persisted{{0, 512, 1024}, static_cast<int64_t>(text.size()), 600, 256, 0, NewlineStyle::Lf};
  auto session = DocumentSession::Open(path);
  PrebuiltLineIndex shorter = persisted;
  shorter.SourceLength -= 1;
  EXPECT_FALSE(session->TryInstallIndex(shorter));
  PrebuiltLineIndex other_blocks = persisted;
  other_blocks.BlockLines = 128;
  EXPECT_FALSE(session->TryInstallIndex(other_blocks));
  EXPECT_FALSE(session->IsIndexed());
  ASSERT_TRUE(session->TryInstallIndex(persisted));
  EXPECT_TRUE(session->Index()->EndsWithSeparator());
  EXPECT_EQ(session->Mode(), ViewMode::Line);
  EXPECT_EQ(session->Document().OffsetToLineIndex(1100), 550);
  EXPECT_EQ(session->Document().OffsetToLineIndex(5000), 599);
}

TEST(DocumentSession, DisposeDuringBuildCancelsIt) {
  std::string text(64 << 20, 'y');
  for (size_t i = 100; i < text.size(); i += 100) text[i] = '\n';
  std::string path = WriteTempFile(text);
  auto session = DocumentSession::Open(path);
  auto build = session->BuildIndexAsync();
  session->Dispose();
  EXPECT_EQ(build.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(session->IsIndexing());
  // The build stopped: it ends with the cancellation and installs nothing.
  EXPECT_THROW(build.get(), CancelledError);
  EXPECT_FALSE(session->IsIndexed());
  EXPECT_EQ(session->Index(), nullptr);
}

TEST(LongLine, FindsTheSeparatorAndMatchesAcrossReads) {
  std::string bytes(3 * LongLine::kStep, 'a');
  bytes[LongLine::kStep - 2] = 'N';  // "NEEDLE" straddles the first 1 MiB read
  bytes.replace(LongLine::kStep - 2, 6, "NEEDLE");
  bytes[2 * LongLine::kStep + 5] = '\n';
  MemoryByteSource source(bytes);
  std::string head(5, 'h');  // the matcher sees head + 1 byte of overlap: enough for 6 bytes
  int64_t sink_bytes = 0;
  auto result = LongLine::ScanRestAsync(
      source, 0, source.Length(), '\n', AsBytes(head),
      [](std::span<const std::byte> w) -> int64_t {
        std::string_view v(reinterpret_cast<const char*>(w.data()), w.size());
        auto p = v.find("NEEDLE");
        return p == std::string_view::npos ? -1 : static_cast<int64_t>(p);
      },
      [&](int64_t, std::span<const std::byte> chunk) { sink_bytes += static_cast<int64_t>(chunk.size()); }, {});
  EXPECT_EQ(result.LineEnd, 2 * LongLine::kStep + 5);
  EXPECT_TRUE(result.Matched);
  EXPECT_TRUE(result.SeparatorFound);
  EXPECT_EQ(sink_bytes, 3 * LongLine::kStep);
  auto none = LongLine::ScanRestAsync(source, 10, 10, '\n', {}, {}, {}, {});
  EXPECT_EQ(none.LineEnd, 10);
  EXPECT_FALSE(none.Matched);
  EXPECT_FALSE(none.SeparatorFound);
  // Stopping at the end and finding a separator right there look alike by
  // offset; only the flag tells them apart.
  auto dry = LongLine::ScanRestAsync(source, 0, 100, '\n', {}, {}, {}, {});
  EXPECT_EQ(dry.LineEnd, 100);
  EXPECT_FALSE(dry.SeparatorFound);
  MemoryByteSource ends("abc\n");
  auto at_end = LongLine::ScanRestAsync(ends, 0, 4, '\n', {}, {}, {}, {});
  EXPECT_EQ(at_end.LineEnd, 3);
  EXPECT_TRUE(at_end.SeparatorFound);
  auto short_source = LongLine::ScanRestAsync(ends, 0, 3, '\n', {}, {}, {}, {});
  EXPECT_EQ(short_source.LineEnd, 3);
  EXPECT_FALSE(short_source.SeparatorFound);
}

}  // namespace
}  // namespace tarnik::core

namespace tarnik::core {
namespace {

// Lines longer than every read buffer of the scans (4 MiB serial, 512 KiB
// pipelined) must still be counted once and checkpointed at their starts.
TEST(DocumentSession, LinesLongerThanTheReadBlock) {
  std::string text;
  std::vector<int64_t> starts;
  for (int i = 0; i < 600; ++i) {
    starts.push_back(static_cast<int64_t>(text.size()));
    size_t len = (i % 200 == 5) ? (12u << 20) : 10;  // over 32 MiB in all: the parallel scan
    text.append(len, static_cast<char>('a' + i % 26));
    text.push_back('\n');
  }
  std::string path = test_files::WriteTempFile(text);
  auto session = DocumentSession::Open(path);
  session->BuildIndexAsync().get();
  const SparseLineIndex* index = session->Index();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->TotalLines(), 600);
  ASSERT_EQ(index->CheckpointCount(), 3);
  EXPECT_EQ(index->CheckpointAt(1), starts[256]);
  EXPECT_EQ(index->CheckpointAt(2), starts[512]);
  EXPECT_EQ(session->Document().OffsetToLineIndex(starts[205] + (3 << 20)), 205);
  EXPECT_EQ(session->Document().OffsetToLineIndex(starts[206]), 206);
}

TEST(DocumentSession, FileThatShrinksUnderTheSession) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "row " + std::to_string(i) + "\n";
  std::string path = test_files::WriteTempFile(text);
  auto session = DocumentSession::Open(path);
  session->BuildIndexAsync().get();
  EXPECT_EQ(session->Document().OffsetToLineIndex(static_cast<int64_t>(text.size()) - 2), 299);
  EXPECT_FALSE(session->Document().LastReadIncomplete());
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  // The count past the new end meets an empty read inside the source's length.
  int64_t line = session->Document().OffsetToLineIndex(static_cast<int64_t>(text.size()) - 2);
  EXPECT_TRUE(session->Document().LastReadIncomplete());
  EXPECT_LT(line, 299);
  // A fresh scan source sees the shorter file.
  EXPECT_EQ(session->ScanSource().Length(), 100);
}

// The state a layer above keeps per session is made once, is disposed with
// the session and dies with it.
TEST(DocumentSession, AttachmentLivesExactlyAsLongAsTheSession) {
  struct Probe final : DocumentSession::Attachment {
    std::atomic<int>* disposed;
    std::atomic<int>* destroyed;
    Probe(std::atomic<int>* d, std::atomic<int>* x) : disposed(d), destroyed(x) {}
    ~Probe() override { ++*destroyed; }
    void Dispose() override { ++*disposed; }
  };
  std::atomic<int> made{0}, disposed{0}, destroyed{0};
  auto make = [&] {
    ++made;
    return std::make_unique<Probe>(&disposed, &destroyed);
  };
  auto session = DocumentSession::Open(WriteTempFile("a\nb\n"));
  EXPECT_EQ(session->CurrentAttachment(), nullptr);
  std::vector<std::thread> threads;
  std::vector<DocumentSession::Attachment*> seen(6);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &session->AttachmentOr(make); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto* a : seen) EXPECT_EQ(a, session->CurrentAttachment());
  session->Dispose();
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  session.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace tarnik::core

namespace tarnik::core {
namespace {

// Reads racing a Dispose either complete or fail as disposed; none may read
// through a descriptor number reused by another open.
TEST(ByteSources, DisposeWhileReading) {
  std::string path = test_files::WriteTempFile(std::string(1 << 20, 'r'));
  std::string other = test_files::WriteTempFile(std::string(1 << 20, 'X'), "other.txt");
  for (int round = 0; round < 20; ++round) {
    auto source = std::make_unique<LiveFileByteSource>(path);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&] {
        std::string buf(4096, '\0');
        for (int i = 0; i < 200; ++i) {
          try {
            int32_t n = source->Read(i * 4096, std::span<std::byte>(reinterpret_cast<std::byte*>(buf.data()), 4096));
            if (n > 0 && buf.find('X') != std::string::npos) wrong = true;
          } catch (const ObjectDisposedError&) {
            return;
          }
        }
      });
    source->Dispose();
    // Reopening right away tends to get the same descriptor number back.
    LiveFileByteSource reopened(other);
    for (auto& r : readers) r.join();
    EXPECT_FALSE(wrong.load());
  }
}

}  // namespace
}  // namespace tarnik::core
