#include "core/compression/compressed_writers.h"

#include <gtest/gtest.h>

#include <random>

#include "core/compression/compressed_formats.h"
#include "core/compression/compression_test_support.h"
#include "core/compression/system_lzma_write_stream.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

struct WriterCase {
  CompressedKind kind;
  const char* extension;
  const char* tool;  // decodes the file named after it to standard output
};

const WriterCase kWriters[] = {
    {CompressedKind::Gzip, ".gz", "gzip -dc"},      {CompressedKind::Bzip2, ".bz2", "bzip2 -dc"},
    {CompressedKind::Xz, ".xz", "xz -dc"},          {CompressedKind::Lzma, ".lzma", "xz --format=lzma -dc"},
    {CompressedKind::Zstd, ".zst", "zstd -q -dc"},  {CompressedKind::Lz4, ".lz4", "lz4 -q -dc"},
    {CompressedKind::Brotli, ".br", "brotli -dc"},
};

// Writes `text` in pieces of varied sizes, as a result writer would.
void WriteInPieces(OutputStream& out, const std::string& text) {
  std::mt19937 rng(5);
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min<size_t>(text.size() - at, rng() % 3 == 0 ? rng() % 300000 : rng() % 200);
    out.Write(std::string_view(text).substr(at, n));
    at += n;
  }
}

std::string Unavailable(const char* format) {
  return std::string("cannot write .") + format +
         " in this environment (the liblzma library was not found) / この環境では ." + format +
         " を書き出せません（liblzma が見つかりません）";
}

TEST(CompressedWriters, OutputReadsBackWithOurDecodersAndTheFormatsTools) {
  const fs::path dir = testing::ScratchDir("writers");
  for (const std::string& text : {testing::SampleText(700000, 21) + testing::RandomBytes(300000, 21), std::string()}) {
    testing::WriteFile(dir / "expected", text);
    for (const auto& c : kWriters) {
      for (bool system : {true, false}) {
        SCOPED_TRACE(std::string(c.extension) + (system ? " system" : " built-in") + " size " +
                     std::to_string(text.size()));
        const CodecLibraries libraries{.System = system, .SystemZlib = true};
        fs::path file = dir / (std::string("out") + c.extension);
        fs::remove(file);  // a file stream makes its file new
        std::unique_ptr<OutputStream> writer;
        try {
          writer = CompressedWriters::Create(std::make_unique<FileOutputStream>(file.string()), c.kind, 0, {},
                                             libraries);
        } catch (const UnsupportedError& e) {
          // xz and lzma have no built-in writer.
          EXPECT_FALSE(system);
          EXPECT_TRUE(c.kind == CompressedKind::Xz || c.kind == CompressedKind::Lzma);
          EXPECT_EQ(e.what(), Unavailable(c.kind == CompressedKind::Xz ? "xz" : "lzma"));
          continue;
        }
        EXPECT_TRUE(system || (c.kind != CompressedKind::Xz && c.kind != CompressedKind::Lzma));
        WriteInPieces(*writer, text);
        writer->Close();
        auto reader = CompressedFormats::Open(file.string(), c.kind, libraries);
        EXPECT_TRUE(ReadToEnd(*reader) == text);
        EXPECT_TRUE(testing::Shell(std::string(c.tool) + " " + file.string() + " | cmp -s - " +
                                   (dir / "expected").string()));
      }
    }
  }
}

TEST(CompressedWriters, LeaveOpenKeepsTheStreamOpenWithCompleteData) {
  std::string text = testing::SampleText(5000, 22);
  for (const auto& c : kWriters) {
    for (bool leave_open : {true, false}) {
      SCOPED_TRACE(c.extension);
      StringOutputStream sink;
      auto writer = CompressedWriters::Create(sink, c.kind, leave_open, 1);
      writer->Write(text);
      writer->Flush();
      writer->Close();
      writer->Close();  // idempotent
      EXPECT_EQ(sink.IsClosed(), !leave_open);
      EXPECT_THROW(writer->Write(std::string_view("more")), ObjectDisposedError);
      auto reader = CompressedFormats::Open(std::make_unique<MemoryInputStream>(sink.Contents()), c.kind, "", 0);
      EXPECT_EQ(ReadToEnd(*reader), text);
    }
  }
}

TEST(CompressedWriters, RefusedKindsAndArguments) {
  StringOutputStream sink;
  struct Case {
    CompressedKind kind;
    const char* message;
  } cases[] = {{CompressedKind::Zip, "cannot write zip"},
               {CompressedKind::None, "cannot write ?"},
               {static_cast<CompressedKind>(42), "cannot write ?"}};
  for (const auto& c : cases) {
    try {
      CompressedWriters::Create(sink, c.kind, true, 0);
      FAIL() << c.message;
    } catch (const UnsupportedError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    CompressedWriters::Create(std::unique_ptr<OutputStream>(), CompressedKind::Gzip, 0);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "stream");
  }
  const CodecLibraries off{.System = false, .SystemZlib = true};
  for (auto [kind, format] : {std::pair{CompressedKind::Xz, "xz"}, std::pair{CompressedKind::Lzma, "lzma"}}) {
    try {
      CompressedWriters::Create(sink, kind, true, 0, {}, off);
      FAIL();
    } catch (const UnsupportedError& e) {
      EXPECT_EQ(e.what(), Unavailable(format));
    }
  }
  EXPECT_TRUE(sink.Contents().empty()) << "nothing is written before the refusal";
}

TEST(CompressedWriters, XzThreadsChooseTheEncoder) {
  const LzmaApi* system = NativeCompression::SystemLzma();
  ASSERT_TRUE(system);
  LzmaApi without_mt = *system;
  without_mt.StreamEncoderMt = nullptr;
  std::string text = testing::SampleText(300000, 23);
  struct Case {
    const LzmaApi* api;
    int threads;
    bool multi_threaded;
  } cases[] = {{system, 1, false}, {system, 4, true}, {&without_mt, 4, false}};
  for (const auto& c : cases) {
    StringOutputStream sink;
    OutputTarget target(sink, true);
    auto writer = SystemLzmaWriteStream::Create(*c.api, target, true, c.threads);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->IsMultiThreaded(), c.multi_threaded);
    writer->Write(text);
    writer->Close();
    // The same .xz format whichever encoder ran.
    EXPECT_EQ(CompressedFormats::Sniff(testing::Bytes(sink.Contents()), ""), CompressedKind::Xz);
    auto reader = CompressedFormats::Open(std::make_unique<MemoryInputStream>(sink.Contents()), CompressedKind::Xz, "", 1);
    EXPECT_TRUE(ReadToEnd(*reader) == text);
  }
}

TEST(CompressedWriters, WithoutCloseTheOutputIsIncomplete) {
  std::string text = testing::SampleText(100000, 24);
  for (const auto& c : kWriters) {
    SCOPED_TRACE(c.extension);
    StringOutputStream sink;
    {
      auto writer = CompressedWriters::Create(sink, c.kind, true, 1);
      writer->Write(text);
    }
    // Either nothing left the encoder yet or the data lacks its end.
    std::string got;
    try {
      auto reader = CompressedFormats::Open(std::make_unique<MemoryInputStream>(sink.Contents()), c.kind, "", 0);
      got = ReadToEnd(*reader);
    } catch (const InvalidDataError& e) {
      got = e.what();
    }
    EXPECT_NE(got, text);
  }
}

// Every writer with the thread counts that choose its encoder: xz is
// threaded when asked for more than one thread.
struct Encoder {
  const WriterCase* writer;
  int threads;
};

std::vector<Encoder> Encoders() {
  std::vector<Encoder> out;
  for (const auto& c : kWriters) {
    out.push_back({&c, 1});
    if (c.kind == CompressedKind::Xz) out.push_back({&c, 4});
  }
  return out;
}

// A disk that fills up while a large write is being compressed: the writer
// raises the failure, and neither a later write nor Close touches the
// caller's bytes again (they are gone by then) or the library state that
// pointed into them.
TEST(CompressedWriters, AFailedWriteLeavesAWriterThatOnlyLetsGo) {
  const std::string incompressible = testing::RandomBytes(8 << 20, 31);
  for (const Encoder& e : Encoders()) {
    SCOPED_TRACE(std::string(e.writer->extension) + " threads " + std::to_string(e.threads));
    testing::FullDisk disk(256 << 10);
    auto writer = CompressedWriters::Create(disk, e.writer->kind, true, e.threads);
    testing::Unmappable input(incompressible);
    bool write_failed = false;
    try {
      writer->Write(input.Span());
    } catch (const IoError& failure) {
      EXPECT_STREQ(failure.what(), "cannot write: out (No space left on device)");
      write_failed = true;
    }
    input.Unmap();
    // A threaded xz encoder holds the whole block until it finishes.
    EXPECT_TRUE(write_failed || (e.writer->kind == CompressedKind::Xz && e.threads > 1));
    EXPECT_THROW(writer->Close(), IoError);
    EXPECT_NO_THROW(writer->Close());
    EXPECT_THROW(writer->Write(std::string_view("more")), ObjectDisposedError);
  }
}

// Ctrl+C while output is compressed: the writer stops between slices of a
// large write and between the steps that finish the data, instead of
// compressing everything it was handed first.
TEST(CompressedWriters, ACancelledRunStopsWritingAndFinishing) {
  const std::string incompressible = testing::RandomBytes(16 << 20, 32);
  for (const Encoder& e : Encoders()) {
    SCOPED_TRACE(std::string(e.writer->extension) + " threads " + std::to_string(e.threads));
    CancellationSource run;
    testing::CancelAtFirstWrite out(run);
    auto writer = CompressedWriters::Create(out, e.writer->kind, true, e.threads, run.Token());
    try {
      writer->Write(incompressible);
    } catch (const CancelledError&) {
      // Seen between slices; the threaded xz encoder sees it while finishing.
    }
    EXPECT_THROW(writer->Close(), CancelledError) << "a cancelled writer is not finished";
    EXPECT_LT(out.Received().size(), incompressible.size() / 2) << "went on after the cancellation";

    // Cancelled after the last write: nothing is finished.
    CancellationSource later;
    StringOutputStream kept;
    auto finished_late = CompressedWriters::Create(kept, e.writer->kind, true, e.threads, later.Token());
    finished_late->Write(std::string_view("a few bytes\n"));
    later.Cancel();
    EXPECT_THROW(finished_late->Close(), CancelledError);
    EXPECT_THROW(finished_late->Write(std::string_view("more")), ObjectDisposedError);
  }
}

}  // namespace
}  // namespace tarnik::core
