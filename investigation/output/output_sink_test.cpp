#include "investigation/output/output_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "core/compression/compression_test_support.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

void WriteAll(OutputSink& sink, const std::string& text) {
  for (size_t at = 0; at < text.size(); at += 100'000) sink.Stream().Write(std::string_view(text).substr(at, 100'000));
}

TEST(OutputFormats, NamesExtensionsPathsAndSourceKinds) {
  EXPECT_EQ(OutputFormats::Parse("gz"), OutputFormat::Gzip);
  EXPECT_EQ(OutputFormats::Parse("zip"), OutputFormat::Zip);
  EXPECT_EQ(OutputFormats::Parse("txt"), OutputFormat::Text);
  for (const std::optional<std::string>& bad : {std::optional<std::string>("TXT"), std::optional<std::string>()}) {
    try {
      OutputFormats::Parse(bad);
      ADD_FAILURE();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown format: " + bad.value_or("") + " (use one of txt gz bz2 xz lzma zst lz4 br zip)");
    }
  }
  struct Case {
    const char* path;
    OutputFormat want;
  } paths[] = {{"result.txt.gz", OutputFormat::Gzip}, {"RESULT.ZST", OutputFormat::Zstd},
               {"data.csv", OutputFormat::Text},      {"a.txt", OutputFormat::Text},
               {"x.gz.txt", OutputFormat::Text},      {"out.zip", OutputFormat::Zip},
               {"o.tar.bz2", OutputFormat::Bzip2},    {"o.lzma", OutputFormat::Lzma},
               {"o.xz", OutputFormat::Xz},            {"o.LZ4", OutputFormat::Lz4},
               {"o.br", OutputFormat::Brotli}};
  for (const Case& c : paths) EXPECT_EQ(OutputFormats::FromPath(c.path), c.want) << c.path;
  EXPECT_EQ(OutputFormats::FromSourceKind("gz"), OutputFormat::Gzip);
  EXPECT_EQ(OutputFormats::FromSourceKind("zipEntry"), OutputFormat::Zip);
  EXPECT_EQ(OutputFormats::FromSourceKind("plain"), OutputFormat::Text);
  EXPECT_EQ(OutputFormats::FromSourceKind("docx"), OutputFormat::Text);
  EXPECT_EQ(OutputFormats::FromSourceKind(std::nullopt), OutputFormat::Text);
  EXPECT_EQ(OutputFormats::Extension(OutputFormat::Zstd), ".zst");
  EXPECT_EQ(OutputFormats::Extension(OutputFormat::Text), "");
  EXPECT_EQ(OutputFormats::CompressedKindOf(OutputFormat::Zip), core::CompressedKind::None);
  EXPECT_EQ(OutputFormats::CompressedKindOf(OutputFormat::Brotli), core::CompressedKind::Brotli);
}

TEST(OutputSink, EveryFormatRoundTripsThroughItsCommandLineTool) {
  ScratchDir dir;
  const std::string text = core::testing::SampleText(200'000) + "日本語の行\n";
  struct Case {
    const char* name;
    const char* reader;  // reads the file named after it to standard output
  } cases[] = {{"out.txt", "cat"},      {"out.gz", "gzip -dc"}, {"out.bz2", "bzip2 -dc"},
               {"out.xz", "xz -dc"},    {"out.lzma", "xz --format=lzma -dc"},
               {"out.zst", "zstd -q -dc"}, {"out.lz4", "lz4 -q -dc"}, {"out.br", "brotli -dc"},
               {"out.zip", "unzip -p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    auto sink = OutputSink::Create(path, false);
    WriteAll(*sink, text);
    sink->CommitAsync();
    sink->DisposeAsync();
    EXPECT_TRUE(Capture(std::string(c.reader) + " '" + path + "'") == text);
  }
  // The one ZIP entry is named after the file without its extension.
  EXPECT_EQ(Capture("unzip -Z1 '" + (dir / "out.zip") + "'"), "out\n");
  auto named = OutputSink::Create(dir / "member.zip", false, std::nullopt, std::string("logs/app.log"));
  named->Stream().Write(std::string_view("x\n"));
  named->CommitAsync();
  named.reset();
  EXPECT_EQ(Capture("unzip -Z1 '" + (dir / "member.zip") + "'"), "logs/app.log\n");
  // No temporary file is left by any of them.
  for (const std::string& name : Listing(dir.Path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(OutputSink, AnOutputNotCommittedLeavesNothing) {
  ScratchDir dir;
  for (const char* name : {"r.txt", "r.gz", "r.zip", "r.xz"}) {
    SCOPED_TRACE(name);
    {
      auto sink = OutputSink::Create(dir / name, false);
      sink->Stream().Write(std::string_view("half of it"));
      // A failure (or a cancellation) ends the run here: the caller disposes.
      sink->DisposeAsync();
    }
    {
      auto dropped = OutputSink::Create(dir / name, false);
      dropped->Stream().Write(std::string_view("dropped while an error passes"));
    }
    EXPECT_TRUE(Listing(dir.Path()).empty());
  }
}

TEST(OutputSink, ExistingOutputsAreRefusedOrReplacedOnlyAtCommit) {
  ScratchDir dir;
  const std::string path = dir.Write("old.txt", "old contents\n");
  try {
    OutputSink::Create(path, false);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "output already exists: " + path);
  }
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"old.txt"}));
  auto sink = OutputSink::Create(path, true);
  sink->Stream().Write(std::string_view("new contents\n"));
  EXPECT_EQ(ScratchDir::Read(path), "old contents\n");  // still readable until the commit
  sink->CommitAsync();
  EXPECT_EQ(ScratchDir::Read(path), "new contents\n");
  sink.reset();
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"old.txt"}));

  // Someone else creates the output meanwhile: without force the commit fails
  // and their file stays.
  auto racing = OutputSink::Create(dir / "race.txt", false);
  racing->Stream().Write(std::string_view("mine\n"));
  dir.Write("race.txt", "theirs\n");
  EXPECT_THROW(racing->CommitAsync(), IoError);
  racing->DisposeAsync();
  EXPECT_EQ(ScratchDir::Read(dir / "race.txt"), "theirs\n");
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"old.txt", "race.txt"}));
}

// Replacing a file with --force keeps who may read it, as an editor does.
TEST(OutputSink, AReplacedFileKeepsItsPermissionBits) {
  ScratchDir dir;
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
    const std::string path = dir.Write("kept.txt", "old\n");
    fs::permissions(path, mode);
    auto sink = OutputSink::Create(path, true, std::nullopt, std::nullopt);
    sink->Stream().Write(std::string_view("new\n"));
    sink->CommitAsync();
    EXPECT_EQ(ScratchDir::Read(path), "new\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, mode) << static_cast<int>(mode);
  }
}

// The temporary name is an inner detail: a failure names the path asked for.
TEST(OutputSink, FailuresNameThePathAskedFor) {
  ScratchDir dir;
  const std::string path = dir / "no-such-folder/x.txt.gz";
  try {
    OutputSink::Create(path, false);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write: " + path + " (No such file or directory)");
  }
  EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{});
}

// A run cancelled while its output is finished or moved into place keeps
// nothing, whatever the format.
TEST(OutputSink, ACancelledCommitLeavesNothing) {
  ScratchDir dir;
  const std::string text = core::testing::SampleText(300'000);
  for (const char* name : {"c.txt", "c.gz", "c.bz2", "c.xz", "c.lzma", "c.zst", "c.lz4", "c.br", "c.zip"}) {
    SCOPED_TRACE(name);
    CancellationSource run;
    auto sink = OutputSink::Create(dir / name, false, std::nullopt, std::nullopt, run.Token());
    WriteAll(*sink, text);
    run.Cancel();
    EXPECT_THROW(sink->CommitAsync(), CancelledError);
    sink->DisposeAsync();
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{});
  }
}

// Standard output as a test sees it: what arrived, and how often it was
// flushed.
class RecordingStream final : public core::OutputStream {
 public:
  void Write(std::span<const std::byte> bytes) override {
    arrived.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++writes;
  }
  using core::OutputStream::Write;
  void Flush() override { ++flushes; }
  void Close() override { closed = true; }

  std::string arrived;
  int writes = 0;
  int flushes = 0;
  bool closed = false;
};

// Without -out a command writes to standard output, which the commit only
// flushes: the one place that chooses between the two is Open.
TEST(OutputSink, WithoutAPathStandardOutputIsWrittenAndFlushedAtTheCommit) {
  RecordingStream standard;
  auto sink = OutputSink::Open(std::nullopt, false, standard);
  EXPECT_TRUE(sink->ToStandardOutput());
  EXPECT_EQ(sink->FinalPath(), "");
  EXPECT_EQ(sink->TemporaryPath(), "");
  EXPECT_EQ(&sink->Stream(), &standard);
  sink->Stream().Write(std::string_view("straight through\n"));
  EXPECT_EQ(standard.arrived, "straight through\n");
  EXPECT_EQ(standard.flushes, 0);
  sink->CommitAsync();
  EXPECT_TRUE(sink->Committed());
  EXPECT_GE(standard.flushes, 1);
  sink.reset();
  // Standard output is the caller's: it is never closed.
  EXPECT_FALSE(standard.closed);
}

// Output made a line at a time is collected into few, large writes; a
// commit hands on what is collected, and so does a run that fails before
// its commit, as the standard output of a failed run always did.
TEST(OutputSink, WhatWasCollectedReachesStandardOutputCommittedOrNot) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "failed before the commit");
    RecordingStream standard;
    std::string want;
    {
      auto sink = OutputSink::Open(std::nullopt, false, standard);
      core::OutputStream& lines = sink->Collected();
      EXPECT_EQ(&sink->Collected(), &lines);
      for (int i = 0; i < 1000; ++i) {
        const std::string line = std::to_string(i) + "\tline\n";
        lines.Write(line);
        want += line;
      }
      EXPECT_EQ(standard.arrived, "") << "collected, not yet written";
      if (commit) sink->CommitAsync();
    }
    EXPECT_EQ(standard.arrived, want);
    EXPECT_EQ(standard.writes, 1);
    EXPECT_GE(standard.flushes, 1);
  }
}

// With a path Open makes the file as Create does: by the path's format,
// refused when it exists without force, and standard output gets nothing.
TEST(OutputSink, WithAPathOpenWritesTheFileInsteadOfStandardOutput) {
  ScratchDir dir;
  RecordingStream standard;
  const std::string path = dir / "r.txt.gz";
  const std::string text = core::testing::SampleText(200'000);
  {
    auto sink = OutputSink::Open(path, false, standard);
    EXPECT_FALSE(sink->ToStandardOutput());
    EXPECT_EQ(sink->FinalPath(), path);
    EXPECT_EQ(sink->Format(), OutputFormat::Gzip);
    for (size_t at = 0; at < text.size(); at += 100) sink->Collected().Write(std::string_view(text).substr(at, 100));
    EXPECT_FALSE(fs::exists(path));
    sink->CommitAsync();
  }
  EXPECT_EQ(Capture("gzip -dc '" + path + "'"), text);
  EXPECT_EQ(standard.arrived, "");
  EXPECT_EQ(standard.flushes, 0);
  EXPECT_THROW(OutputSink::Open(path, false, standard), IoError);
  // Collected and not committed, a file gets nothing: no half output.
  {
    auto dropped = OutputSink::Open(dir / "dropped.txt", false, standard);
    dropped->Collected().Write(std::string_view("never seen\n"));
  }
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"r.txt.gz"}));
  EXPECT_EQ(standard.arrived, "");
}

}  // namespace
}  // namespace tarnik::qor::investigation
