/*
 * Checks that a line index stored in a container's tail loads when it is sound, counts as absent
 * when it is stale or damaged, and enters a document session only when it fits. The containers
 * come from MakeReference. The damage cases patch their bytes at offsets from tail_pos, so they
 * are tied to the tail's layout and must change along with it.
 */
#include "container/format/persisted_line_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "container/session_interop.h"
#include "container/format/sidecar_files.h"
#include "container/format/tnkz_test_support.h"
#include "core/text/document_session.h"
#include "core/text/test_files.h"

namespace tarnik::qor {
namespace {

using core::test_files::WriteFile;
using core::test_files::WriteTempFile;
using test_support::MakeReference;

TEST(PersistedLineIndexTest, LoadsTheTail) {
  // Lines start at 0, 2, 4, 6 and 8, and every second start is a checkpoint: 0, 4, 8. Four
  // separators and an open last line make 5 lines.
  auto ref = MakeReference("a\nb\nc\nd\ne", 4, 0, 0, 1, 2);
  // The bytes appended after the tail must not disturb loading.
  auto index = PersistedLineIndex::TryLoad(WriteTempFile(ref.bytes + "metadata", "a.tnkz"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->Checkpoints(), (std::vector<int64_t>{0, 4, 8}));
  EXPECT_EQ(index->SourceLength(), 9);
  EXPECT_EQ(index->TotalLines(), 5);
  EXPECT_EQ(index->BlockLines(), 2);
  EXPECT_EQ(index->BomLength(), 0);
  // The style comes from the stored field, not from the text, which holds only "\n".
  EXPECT_EQ(index->Newline(), core::NewlineStyle::CrLf);
  auto p = index->ToPrebuilt();
  EXPECT_EQ(p.Checkpoints, index->Checkpoints());
  EXPECT_EQ(p.TotalLines, 5);
}

TEST(PersistedLineIndexTest, StaleSourceGivesNothingOnlyWithTheSourcePath) {
  std::string text = "one\ntwo\n";
  std::string source = WriteTempFile(text, "s.log");
  std::string container = source + ".tnkz";
  // Stores the source's current time in the container, so the first load below finds the two in
  // agreement.
  WriteFile(container, MakeReference(text, 8, SidecarFiles::SourceKey(source).Time).bytes);
  EXPECT_TRUE(PersistedLineIndex::TryLoad(container, source).has_value());
  // Moves only the file's times; content and length stay, so the time alone has to make the index
  // stale.
  timespec times[2] = {{1'900'000'000, 0}, {1'900'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  EXPECT_FALSE(PersistedLineIndex::TryLoad(container, source).has_value());
  EXPECT_TRUE(PersistedLineIndex::TryLoad(container).has_value());
  EXPECT_FALSE(PersistedLineIndex::TryLoad(container + ".missing").has_value());
}

// Rewrites the checkpoint array (and optionally its hash) of a reference container.
std::string WithCheckpoints(const test_support::ReferenceContainer& ref, std::vector<int64_t> cps, bool rehash,
                            int64_t total_lines) {
  // Keeps the container up to the end of the tail's 32 fixed bytes and drops the old checkpoint
  // array, which is replaced by the new one.
  std::string b = ref.bytes.substr(0, static_cast<size_t>(ref.tail_pos) + 32);
  std::string raw;
  for (int64_t c : cps) le::Append<int64_t>(raw, c);
  le::Write<int32_t>(b.data() + ref.tail_pos + 12, static_cast<int32_t>(cps.size()));
  le::Write<int64_t>(b.data() + ref.tail_pos + 16, total_lines);
  // With the hash made to match, a rejected container must have failed a check on the values
  // themselves and not the hash comparison.
  if (rehash) le::Write<uint64_t>(b.data() + ref.tail_pos + 24, Xxh3(raw));
  return b + raw;
}

TEST(PersistedLineIndexTest, DamagedOrInconsistentTailCountsAsAbsent) {
  // 6 lines, a checkpoint every 2: [0, 4, 8, 12].
  std::string text = "a\nb\nc\nd\ne\nf\n";
  auto ref = MakeReference(text, 4, 0, 0, 0, 2);
  ASSERT_EQ(ref.checkpoints, (std::vector<int64_t>{0, 4, 8, 12}));
  // Overwrites one 32-bit field of the tail and leaves the rest, the hash included, as it was.
  auto tail_field = [&](int pos, int32_t v) {
    std::string b = ref.bytes;
    le::Write<int32_t>(b.data() + ref.tail_pos + pos, v);
    return b;
  };
  // The first case leaves the stored hash stale on purpose; the WithCheckpoints cases carry a
  // correct one. Four checkpoints agree with 6 lines at 2 per checkpoint (6 / 2 + 1 = 4) but not
  // with 3 lines (3 / 2 + 1 = 2).
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"changed checkpoint byte", [&] { auto b = ref.bytes; b[b.size() - 3] ^= 1; return b; }()},
      {"tail at the file end", [&] { auto b = ref.bytes; le::Write<int64_t>(b.data() + 56, b.size()); return b; }()},
      {"block lines 0", tail_field(8, 0)},
      {"newline style 7", tail_field(4, 7)},
      {"negative count", tail_field(12, -1)},
      {"count past the end", tail_field(12, 1000)},
      {"checkpoint 0 is not the mark length", WithCheckpoints(ref, {1, 4, 8, 12}, true, 6)},
      {"decreasing checkpoints", WithCheckpoints(ref, {0, 8, 4, 12}, true, 6)},
      {"checkpoint beyond the text", WithCheckpoints(ref, {0, 4, 8, 13}, true, 6)},
      {"count too small for the lines", WithCheckpoints(ref, {0, 4}, true, 6)},
      {"count too large for the lines", WithCheckpoints(ref, {0, 4, 8, 12}, true, 3)},
      {"no checkpoints", WithCheckpoints(ref, {}, true, 0)},
      {"negative total", WithCheckpoints(ref, {0, 4, 8, 12}, true, -1)},
      {"version", [&] { auto b = ref.bytes; le::Write<int32_t>(b.data() + 4, 4); return b; }()},
  };
  // Shows that a rewrite with unchanged values still loads, so the failures below come from the
  // altered values and not from the helper. 7 lines also fit, as 7 / 2 + 1 is 4 too.
  EXPECT_TRUE(PersistedLineIndex::TryLoad(WriteTempFile(WithCheckpoints(ref, ref.checkpoints, true, 6))));
  EXPECT_TRUE(PersistedLineIndex::TryLoad(WriteTempFile(WithCheckpoints(ref, ref.checkpoints, true, 7))))
      << "a last line without its end";
  for (const auto& c : cases) EXPECT_FALSE(PersistedLineIndex::TryLoad(WriteTempFile(c.bytes)).has_value()) << c.what;
}

// What the session held after the attempt, copied out so that it can be checked once the session
// is disposed.
struct Installed {
  bool installed;
  int64_t total_lines;
  bool ends_with_separator;
  std::vector<int64_t> checkpoints;
};

// Writes the text and a container beside it, loads the index and offers it to a fresh session. The
// index itself must load in each case, so a false result means that the session turned it down.
Installed InstallInto(const std::string& text, int32_t block_lines) {
  std::string source = WriteTempFile(text, "s.log");
  WriteFile(source + ".tnkz", MakeReference(text, 16, 0, 0, 0, block_lines).bytes);
  auto index = PersistedLineIndex::TryLoad(source + ".tnkz");
  EXPECT_TRUE(index.has_value());
  auto session = core::DocumentSession::Open(source);
  // The counts start at zero and stay so when the index is refused.
  Installed r{SessionInterop::TryInjectIndex(*session, *index), 0, false, {}};
  if (r.installed && session->Index()) {
    r.total_lines = session->Index()->TotalLines();
    r.ends_with_separator = session->Index()->EndsWithSeparator();
    for (int32_t k = 0; k < session->Index()->CheckpointCount(); ++k)
      r.checkpoints.push_back(session->Index()->CheckpointAt(k));
  }
  // Comes after the copying, since the index is reached through the session.
  session->Dispose();
  return r;
}

TEST(PersistedLineIndexTest, InstallsIntoASessionOnlyWhenItFits) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i) + "\n";
  Installed whole = InstallInto(text, 256);
  EXPECT_TRUE(whole.installed);
  EXPECT_EQ(whole.total_lines, 600);
  EXPECT_TRUE(whole.ends_with_separator);
  EXPECT_EQ(whole.checkpoints.size(), 3u);

  // Same text, other checkpoint spacing: the index is sound but does not fit the session.
  EXPECT_FALSE(InstallInto(text, 128).installed);

  // 600 separators plus the unterminated "last" make 601 lines.
  Installed open_end = InstallInto(text + "last", 256);
  EXPECT_TRUE(open_end.installed);
  EXPECT_EQ(open_end.total_lines, 601);
  EXPECT_FALSE(open_end.ends_with_separator);

  // An empty text still has its one checkpoint at 0, though it has no lines.
  Installed empty = InstallInto("", 256);
  EXPECT_TRUE(empty.installed);
  EXPECT_EQ(empty.total_lines, 0);
  EXPECT_EQ(empty.checkpoints, std::vector<int64_t>{0});
}

}  // namespace
}  // namespace tarnik::qor
