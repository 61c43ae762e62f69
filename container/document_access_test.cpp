/*
 * These tests fix how the engine turns a path into a session and a scan source, using real files
 * in a temporary directory. Most build an input, write a container beside it with WriteContainer,
 * open one or both names, then change or remove the input and check which bytes a session now
 * reads. A container counts as current while its stored key or source record matches the input, so
 * the input must be written before its container. The last two tests cover the thread ceiling and
 * the read-speed probe, whose counter belongs to the whole process.
 */
#include "container/document_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <filesystem>
#include <thread>

#include "container/bulk_line_reader.h"
#include "container/format/sidecar_files.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_test_support.h"
#include "core/compression/compressed_formats.h"
#include "core/compression/compression_test_support.h"
#include "core/text/test_files.h"
#include "core/text/text_encoding.h"
#include "core/text/thread_budget.h"

namespace tarnik::qor {
namespace {

using core::test_files::MakeTempDir;
using core::test_files::WriteFile;
using test_support::LogText;
using test_support::MakeReference;

// A container of `text` at `path`, tied to `key_time` (0 for stand-alone
// containers), with a metadata record describing `source` when given.
void WriteContainer(const std::string& path, const std::string& text, int64_t key_time,
                    const std::optional<SidecarSource>& source) {
  // The file is written first because the metadata record is appended behind the container bytes.
  WriteFile(path, MakeReference(text, 4096, key_time).bytes);
  if (source) SidecarMetadata::Create(*source, "0.0.0").AppendTo(path);
}

// Moves the modification time without touching the content, so the length half of the source key
// stays equal and the time alone makes a container stale.
void SetMtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Tells the container from the plain file by the dynamic type of the source that ScanSource picks
// at this moment, so the answer can change during a session.
bool ReadsContainer(core::DocumentSession& session) {
  return dynamic_cast<CompressedByteSource*>(&DocumentAccess::ScanSource(session)) != nullptr;
}

// Loops because one Read may deliver less than was asked for. If the source stops early, the rest
// of the string stays NUL, so a comparison with the expected text still fails.
std::string ReadAll(core::IByteSource& source) {
  std::string out(static_cast<size_t>(source.Length()), '\0');
  int64_t have = 0;
  while (have < source.Length()) {
    int32_t n = source.Read(have, {reinterpret_cast<std::byte*>(out.data()) + have, out.size() - have});
    if (n <= 0) break;
    have += n;
  }
  return out;
}

class DocumentAccessTest : public ::testing::Test {
 protected:
  // Runs before each test, so tests can reuse file names without meeting each other's containers.
  void SetUp() override { dir_ = MakeTempDir(); }
  std::string dir_;
};

TEST_F(DocumentAccessTest, PlainFileUsesItsCurrentContainerAndDropsItWhenTheFileChanges) {
  const std::string text = LogText(3000);
  const std::string x = dir_ + "/x.log";
  WriteFile(x, text);
  // The container is tied to x by the time read back from x itself, which is why x has to exist by
  // now.
  WriteContainer(x + ".tnkz", text, SidecarFiles::SourceKey(x).Time, SidecarSource::FromFile("plain", x));

  // Nothing is written under the .tnkidx or .TNKZ spelling; all four names must lead to the same
  // plain file.
  for (const std::string& path : {x, x + ".tnkz", x + ".tnkidx", x + ".TNKZ"}) {
    auto session = DocumentAccess::Open(path);
    ASSERT_NE(session, nullptr) << path;
    EXPECT_EQ(session->FilePath(), x) << path;  // the plain file itself, container attached
    EXPECT_TRUE(session->IsIndexed()) << path;
    EXPECT_EQ(session->Document().TotalLines(), 3000);
    EXPECT_TRUE(ReadsContainer(*session)) << path;
  }

  auto session = DocumentAccess::Open(x);
  auto reader = BulkLineReader::For(*session);
  EXPECT_EQ(reader.OffsetsToLines(std::vector<int64_t>{static_cast<int64_t>(text.size()) - 1}),
            std::vector<int64_t>{2999});
  // The session stays open across the change, which shows that ScanSource checks the source file
  // when called and not just when the session was opened.
  SetMtime(x, 1'900'000'000);  // the source changed: scans read it, not the container
  EXPECT_FALSE(ReadsContainer(*session));
  EXPECT_EQ(&DocumentAccess::ScanSource(*session), &session->Source());
  auto stale = DocumentAccess::Open(x);
  ASSERT_NE(stale, nullptr);
  EXPECT_FALSE(stale->IsIndexed());  // the stale index is not installed
  EXPECT_EQ(DocumentAccess::StateOf(*stale).Reader(), nullptr);
}

TEST_F(DocumentAccessTest, ContainerWhoseSourceIsGoneIsOpenedOnItsOwn) {
  const std::string text = LogText(700, 3);
  const std::string x = dir_ + "/gone.log";
  WriteFile(x, text);
  // The key and the source record need the file on disk, so the container is written before the
  // file is removed.
  WriteContainer(x + ".tnkz", text, SidecarFiles::SourceKey(x).Time, SidecarSource::FromFile("plain", x));
  std::filesystem::remove(x);
  auto session = DocumentAccess::Open(x + ".tnkz");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->FilePath(), x + ".tnkz");
  EXPECT_TRUE(session->IsIndexed());
  EXPECT_EQ(ReadAll(DocumentAccess::ScanSource(*session)), text);
  EXPECT_FALSE(DocumentAccess::StateOf(*session).SourcePath().has_value());
  EXPECT_EQ(DocumentAccess::Open(x), nullptr);  // neither the file nor a conversion of it
}

TEST_F(DocumentAccessTest, ConversionsAreUsedWhileCurrentAndRefusedOrBypassedWhenStale) {
  const std::string text = LogText(500, 5);
  // A compressed input: its container is the document.
  const std::string gz = dir_ + "/x.gz";
  WriteFile(gz, "pretend gzip bytes");
  // Key time 0 marks a stand-alone container; what ties it to the input is the source record. The
  // input is not real gzip data, so the expected text can come from the container alone.
  WriteContainer(gz + ".tnkz", text, 0, SidecarSource::FromFile("gz", gz));
  EXPECT_EQ(DocumentAccess::ConvertedFor(gz), gz + ".tnkz");
  for (const std::string& path : {gz, gz + ".tnkz"}) {
    auto session = DocumentAccess::Open(path);
    ASSERT_NE(session, nullptr) << path;
    EXPECT_EQ(session->FilePath(), gz + ".tnkz");
    EXPECT_EQ(ReadAll(session->Source()), text);
  }
  // The input grows from 18 to 27 bytes, so its key differs even if both writes fall on the same
  // clock tick.
  WriteFile(gz, "pretend gzip bytes, changed");
  EXPECT_EQ(DocumentAccess::ConvertedFor(gz), std::nullopt);
  // With the conversion stale, opening the container by name gives null instead of old text.
  EXPECT_EQ(DocumentAccess::Open(gz + ".tnkz"), nullptr);

  // A transcoded plain file: after a change the file is read as itself.
  const std::string sjis = dir_ + "/s.txt";
  WriteFile(sjis, core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode("ログ\r\n"));
  SidecarSource transcoded = SidecarSource::FromFile("plain", sjis);
  // The source kind is "plain", but the recorded encoding says that the container's text is not
  // the file's own bytes, so the container stands alone.
  transcoded.Encoding = SourceEncoding{"shift_jis", 0, 6, "crlf"};
  WriteContainer(sjis + ".tnkz", "ログ\n", 0, transcoded);
  EXPECT_EQ(DocumentAccess::ConvertedFor(sjis), sjis + ".tnkz");
  {
    auto session = DocumentAccess::Open(sjis);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->FilePath(), sjis + ".tnkz");
  }
  // The encoded text grows from 6 to 16 bytes, which makes the conversion stale.
  WriteFile(sjis, core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode("ログが変わった\r\n"));
  auto session = DocumentAccess::Open(sjis + ".tnkz");
  ASSERT_NE(session, nullptr);
  // Unlike the compressed input above, a changed plain file is still readable, so even the
  // container's name leads to the file itself.
  EXPECT_EQ(session->FilePath(), sjis);
  EXPECT_EQ(DocumentAccess::StateOf(*session).Reader(), nullptr);

  // A document with a current conversion, then changed: opened as a plain file.
  const std::string pdf = dir_ + "/x.pdf";
  WriteFile(pdf, "%PDF-1.4 pretend");
  WriteContainer(pdf + ".tnkz", text, 0, SidecarSource::FromFile("pdf", pdf));
  EXPECT_EQ(DocumentAccess::Open(pdf)->FilePath(), pdf + ".tnkz");
  WriteFile(pdf, "%PDF-1.4 pretend, edited");
  auto edited = DocumentAccess::Open(pdf);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->FilePath(), pdf);
  EXPECT_FALSE(ReadsContainer(*edited));
}

TEST_F(DocumentAccessTest, OpenTnkzOnlyAndRefusals) {
  const std::string text = LogText(100, 7);
  const std::string c = dir_ + "/only.TNKZ";
  // No source record is written: a container without one still opens as its own document, and the
  // upper-case extension is accepted.
  WriteContainer(c, text, 0, std::nullopt);
  auto session = DocumentAccess::OpenTnkzOnly(c);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->IsIndexed());
  EXPECT_EQ(DocumentAccess::OpenTnkzOnly(dir_ + "/x.txt"), nullptr);
  EXPECT_EQ(DocumentAccess::OpenTnkzOnly(dir_ + "/missing.tnkz"), nullptr);
  const std::string junk = dir_ + "/junk.tnkz";
  // The extension is right but the content is not a container, so the refusal has to come from
  // reading it.
  WriteFile(junk, "not a container at all");
  EXPECT_EQ(DocumentAccess::OpenTnkzOnly(junk), nullptr);
  EXPECT_EQ(DocumentAccess::Open(dir_ + "/missing.log"), nullptr);

  // UTF-32 text is refused, as a plain file and as a container's text.
  const std::string utf32 = core::TextEncoding::ForCodePage(core::CodePage::Utf32Le).Encode("\uFEFFwide text\n");
  // The leading U+FEFF encodes to the UTF-32LE byte order mark FF FE 00 00.
  const std::string u = dir_ + "/u.txt";
  WriteFile(u, utf32);
  EXPECT_EQ(DocumentAccess::Open(u), nullptr);
  // The container itself is well formed; it is refused for the encoding of its text, through both
  // ways of opening it.
  WriteContainer(dir_ + "/u32.tnkz", utf32, 0, std::nullopt);
  EXPECT_EQ(DocumentAccess::OpenTnkzOnly(dir_ + "/u32.tnkz"), nullptr);
  EXPECT_EQ(DocumentAccess::Open(dir_ + "/u32.tnkz"), nullptr);
}

TEST_F(DocumentAccessTest, ThreadCeilingShardCountAndReadProbe) {
  // Pins the processor count so that the expected ceilings do not depend on the machine running
  // the test.
  core::ThreadBudget::OverrideProcessorCountForTesting(6);
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  EXPECT_EQ(DocumentAccess::ResolveMaxThreads(std::nullopt, 0, warn), 6);  // min(8, processors)
  EXPECT_EQ(DocumentAccess::ResolveMaxThreads(std::nullopt, 3, warn), 3);
  EXPECT_EQ(DocumentAccess::ResolveMaxThreads(std::nullopt, 12, warn), 6);
  // The variable beats the setting of 5, and the spaces around its number are ignored.
  EXPECT_EQ(DocumentAccess::ResolveMaxThreads(" 2 ", 5, warn), 2);
  EXPECT_EQ(DocumentAccess::ResolveMaxThreads("many", 4, warn), 4);
  // Lowering 12 to 6 and failing to read "many" each warn once; the other three calls stay silent.
  // The check stops the test before the indexing below if a warning is absent.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "スレッド数 12 はこの機械の論理プロセッサ数 6 を超えるので 6 にします");
  EXPECT_EQ(warnings[1], "スレッド数の指定が読めません: many（1 以上の数を指定してください）");

  // The threshold itself counts as fast: one byte per second less gives a single shard.
  EXPECT_EQ(DocumentAccess::PickShardCount(199'999'999.0, 4), 1);
  EXPECT_EQ(DocumentAccess::PickShardCount(200'000'000.0, 4), 4);
  const std::string small = dir_ + "/small.log";
  WriteFile(small, std::string(500'000, 'a'));
  // 500,000 bytes is under the 1,048,576 byte minimum, so no speed is measured.
  EXPECT_EQ(DocumentAccess::ProbeReadSpeed(small), DBL_MAX);
  EXPECT_EQ(DocumentAccess::ProbeReadSpeed(dir_ + "/missing"), DBL_MAX);
  const std::string large = dir_ + "/large.log";
  // Large enough to be measured, yet below the 16 MiB probe size. The speed depends on the
  // machine, so the test asks just for a positive value.
  WriteFile(large, std::string(3'000'000, 'a'));
  const double speed = DocumentAccess::ProbeReadSpeed(large);
  EXPECT_GT(speed, 0);

  // A small file counts as fast: the session may use the whole ceiling it
  // was opened with.
  auto session = DocumentAccess::Open(small, 4);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(DocumentAccess::StateOf(*session).ShardCount(), 4);
  session->BuildIndexAsync().get();  // no container: the session indexes itself
  EXPECT_EQ(BulkLineReader::For(*session).Threads(), 4);
  // One state per session, however many threads ask at once.
  std::vector<EngineSessionState*> seen(8);
  std::vector<std::thread> threads;
  auto fresh = core::DocumentSession::Open(small);  // not opened here: the default ceiling
  // Each thread writes its own element, so the vector needs no lock; i is captured by value
  // because the loop moves on while threads run.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &DocumentAccess::StateOf(*fresh); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  // The result is 8 although six processors are pinned: the processor limit is applied by
  // ResolveMaxThreads, not when a state is made.
  EXPECT_EQ(seen[0]->ShardCount(), DocumentAccess::kDefaultMaxThreads);
  WriteContainer(dir_ + "/alone.tnkz", "a\nb\n", 0, std::nullopt);
  auto alone = DocumentAccess::OpenTnkzOnly(dir_ + "/alone.tnkz", 3);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(DocumentAccess::StateOf(*alone).ShardCount(), 3);

  // Ends the pinned count, which would otherwise reach tests run later in this process.
  core::ThreadBudget::OverrideProcessorCountForTesting(0);
}

TEST_F(DocumentAccessTest, ReadSpeedIsProbedOnlyWhenAScanAsksAndOncePerFileVersion) {
  const std::string big = dir_ + "/probed.log";
  // Above the 1 MiB minimum, so a real measurement is due.
  WriteFile(big, std::string(2'000'000, 'a'));
  // Earlier tests may have probed already, so the checks compare differences with this value.
  const int64_t before = DocumentAccess::ProbesRun();
  std::vector<std::unique_ptr<core::DocumentSession>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(DocumentAccess::Open(big));
  EXPECT_EQ(DocumentAccess::ProbesRun(), before);  // opening alone reads nothing for it
  for (auto& session : sessions) EXPECT_GE(DocumentAccess::StateOf(*session).ShardCount(), 1);
  EXPECT_EQ(DocumentAccess::ProbesRun(), before + 1);  // one probe serves every open of the file
  // A new version of the file is measured again.
  WriteFile(big, std::string(2'100'000, 'b'));
  auto changed = DocumentAccess::Open(big);
  EXPECT_GE(DocumentAccess::StateOf(*changed).ShardCount(), 1);
  EXPECT_EQ(DocumentAccess::ProbesRun(), before + 2);
  // A count set by hand wins over a measurement still due.
  auto manual = DocumentAccess::Open(big);
  // Set before the first ShardCount call, while the measurement is still pending.
  DocumentAccess::StateOf(*manual).SetShardCount(3);
  EXPECT_EQ(DocumentAccess::StateOf(*manual).ShardCount(), 3);
}

}  // namespace
}  // namespace tarnik::qor
