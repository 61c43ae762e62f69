/*
 * Tests the source records from the file system through JSON to their text form. FromFile runs on
 * real temporary files and a symbolic link, while the other tests build their records in memory,
 * mostly with the helper Src. Equality of whole records is used for the JSON round trips, so a
 * member that gets lost on the way makes them fail.
 */
#include "container/format/sidecar_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "container/format/sidecar_test_support.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/ticks.h"

namespace tarnik::qor {
namespace {

using core::CompressedKind;
using Json = nlohmann::ordered_json;

using test_support::Src;

// The record mixes two sources: the name belongs to the link, the length and times to its target.
// The length of 12 is that of "hello\nworld\n".
TEST(SidecarSourceTest, FromFileFollowsLinksButKeepsTheLinkName) {
  std::string target = core::test_files::WriteTempFile("hello\nworld\n", "target.log");
  std::string link = std::filesystem::path(target).parent_path() / "alias.log";
  // Stops the test on failure, since every later check relies on the link.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Give the target a known modification time with a sub-second part.
  timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  // Sets access and modification time together; the creation time cannot be set this way, so
  // further down only its presence is checked.
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);

  SidecarSource s = SidecarSource::FromFile("plain", link);
  EXPECT_EQ(s.Kind, "plain");
  EXPECT_EQ(s.Name, "alias.log");
  EXPECT_EQ(s.CompressedLength, 12);
  // Ticks are 100 ns long, so 123,456,789 ns is cut to 1,234,567 ticks and the final "89" is lost.
  EXPECT_EQ(s.SourceMtime, "2023-11-14T22:13:20.1234567Z");
  EXPECT_TRUE(s.SourceCreatedTime.has_value());
  // What only reading the content can tell stays at its default.
  EXPECT_EQ(s.ExpandedLength, 0);
  EXPECT_EQ(s.LogicalOffset, 0);
  EXPECT_EQ(s.LogicalLength, 0);
  EXPECT_EQ(s.FirstLine, -1);
  EXPECT_FALSE(s.Transcoded());

  SidecarSource direct = SidecarSource::FromFile("plain", target, std::string("given"));
  // A given name replaces the one from the path, while the time equals the one read through the
  // link.
  EXPECT_EQ(direct.Name, "given");
  EXPECT_EQ(direct.SourceMtime, s.SourceMtime);
  // The missing file surfaces as an IoError, not as an empty record.
  EXPECT_THROW(SidecarSource::FromFile("plain", target + ".missing"), IoError);
}

// Each case changes one member of a copy and states whether the records still match. The changed
// modification time differs by a single tick in the last digit, which shows that the full
// precision counts.
TEST(SidecarSourceTest, MatchesComparesKindNameLengthAndModificationTimeOnly) {
  SidecarSource base = Src("gz", "a.gz", 10, "2024-05-01T12:34:56.1234567Z", "2024-05-01T00:00:00.0000000Z", 100, 0, 100);
  struct Case {
    const char* what;
    // Lambdas without captures convert to plain function pointers, which lets the table hold them
    // directly.
    void (*change)(SidecarSource&);
    bool matches;
  } cases[] = {
      {"same", [](SidecarSource&) {}, true},
      {"creation time", [](SidecarSource& s) { s.SourceCreatedTime = "2020-01-01T00:00:00.0000000Z"; }, true},
      {"expanded length", [](SidecarSource& s) { s.ExpandedLength = 5; }, true},
      {"encoding", [](SidecarSource& s) { s.Encoding = SourceEncoding{"shift_jis", 0, 10, "crlf"}; }, true},
      {"modification time", [](SidecarSource& s) { s.SourceMtime = "2024-05-01T12:34:56.1234568Z"; }, false},
      {"absent time", [](SidecarSource& s) { s.SourceMtime.reset(); }, false},
      {"kind", [](SidecarSource& s) { s.Kind = "plain"; }, false},
      {"name case", [](SidecarSource& s) { s.Name = "A.gz"; }, false},
      {"length", [](SidecarSource& s) { s.CompressedLength = 11; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    SidecarSource other = base;
    c.change(other);
    EXPECT_EQ(SidecarSource::Matches(base, other), c.matches) << c.what;
  }
  // The table covers a time missing on one side; here it is missing on both, and that counts as a
  // match.
  SidecarSource no_time_a = base, no_time_b = base;
  no_time_a.SourceMtime.reset();
  no_time_b.SourceMtime.reset();
  EXPECT_TRUE(SidecarSource::Matches(no_time_a, no_time_b));
}

// Only kinds with their own text survive both directions, which is why None and Zip are checked
// outside the table.
TEST(SidecarSourceTest, KindTextsRoundTrip) {
  const std::pair<CompressedKind, const char*> table[] = {
      {CompressedKind::Gzip, "gz"}, {CompressedKind::Bzip2, "bz2"}, {CompressedKind::Xz, "xz"},
      {CompressedKind::Lzma, "lzma"}, {CompressedKind::Zstd, "zst"}, {CompressedKind::Lz4, "lz4"},
      {CompressedKind::Brotli, "br"},
  };
  for (auto [kind, text] : table) {
    EXPECT_EQ(SidecarSource::KindOf(kind), text);
    EXPECT_EQ(SidecarSource::CompressedKindOf(std::string_view(text)), kind);
  }
  EXPECT_EQ(SidecarSource::KindOf(CompressedKind::None), "plain");
  EXPECT_EQ(SidecarSource::KindOf(CompressedKind::Zip), "plain");
  // Near misses: other case, the long name, the empty text, and kinds that are valid for a record
  // but are not compression formats.
  for (const char* other : {"plain", "GZ", "gzip", "", "zip", "docx"})
    EXPECT_EQ(SidecarSource::CompressedKindOf(std::string_view(other)), CompressedKind::None) << other;
  EXPECT_EQ(SidecarSource::CompressedKindOf(std::nullopt), CompressedKind::None);
}

// One tick past the epoch must change the seventh digit, and zeros at the end must not be dropped.
TEST(SidecarSourceTest, IsoWritesSevenFractionDigitsInUtc) {
  EXPECT_EQ(SidecarSource::Iso(kUnixEpochTicks), "1970-01-01T00:00:00.0000000Z");
  EXPECT_EQ(SidecarSource::Iso(kUnixEpochTicks + 1), "1970-01-01T00:00:00.0000001Z");
}

// Comparing the dumped text, and not the parsed objects, pins down the key order as well as which
// keys are left out.
TEST(SidecarSourceTest, JsonKeepsKeyOrderAndOptionalKeys) {
  SidecarSource s = Src("plain", "a.txt", 5, "T1", std::nullopt, 5, 0, 5);
  // The creation time, the line number at its default of -1 and the encoding are absent, so their
  // keys must not appear.
  EXPECT_EQ(s.ToJson().dump(),
            R"({"kind":"plain","name":"a.txt","compressedLength":5,"expandedLength":5,"logicalOffset":0,)"
            R"("logicalLength":5,"sourceMtime":"T1"})");
  // Zero must be written, because it is a recorded line and not the "not recorded" value.
  s.FirstLine = 0;
  s.SourceCreatedTime = "T2";
  // Without a Newline the nested object ends after "originalLength".
  s.Encoding = SourceEncoding{"utf-16le", 2, 12, std::nullopt};
  EXPECT_EQ(s.ToJson().dump(),
            R"({"kind":"plain","name":"a.txt","compressedLength":5,"expandedLength":5,"logicalOffset":0,)"
            R"("logicalLength":5,"sourceMtime":"T1","sourceCreatedTime":"T2","firstLine":0,)"
            R"("encoding":{"name":"utf-16le","bom":2,"originalLength":12}})");
  EXPECT_EQ(SidecarSource::FromJson(s.ToJson()), s);
  // Repeats the round trip with the one optional key of the encoding present.
  s.Encoding->Newline = "cr";
  EXPECT_EQ(SidecarSource::FromJson(s.ToJson()), s);
  EXPECT_EQ(s.Encoding->Fold(), 2);
}

// A missing key and a wrongly typed one can differ: `{}` leaves FirstLine at -1, while
// "firstLine":"3" gives 0. Of the numbers, 1.5 and 18446744073709551615 become 0 because they are
// no signed 64-bit integers, but -4 is kept. An empty encoding name discards the whole encoding,
// whereas a bad "bom" or "newline" loses only that member.
TEST(SidecarSourceTest, FromJsonTakesDefaultsForValuesOfTheWrongType) {
  struct Case {
    const char* json;
    SidecarSource expected;
  } cases[] = {
      {R"({})", Src()},
      {R"({"kind":3,"name":null,"firstLine":"3"})", Src("", "", 0, {}, {}, 0, 0, 0, 0)},
      {R"({"compressedLength":1.5,"expandedLength":18446744073709551615,"logicalOffset":-4})",
       Src("", "", 0, {}, {}, 0, -4, 0, -1)},
      {R"({"sourceMtime":5,"sourceCreatedTime":"x"})", Src("", "", 0, {}, "x", 0, 0, 0, -1)},
      {R"({"encoding":{"name":"","bom":2}})", Src()},
      {R"({"encoding":{"name":"euc-jp","bom":"2","originalLength":9,"newline":1}})",
       Src("", "", 0, {}, {}, 0, 0, 0, -1, SourceEncoding{"euc-jp", 0, 9, std::nullopt})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SidecarSource::FromJson(Json::parse(c.json)), c.expected) << c.json;
}

// Absent times print as nothing after the equals sign. Fold and Transcoded are not stored; they
// are worked out from Newline and from the presence of an encoding, here 1 and True.
TEST(SidecarSourceTest, TextFormNamesTypeAndMembers) {
  SidecarSource s = Src("gz", "a.gz", 1);
  s.Encoding = SourceEncoding{"utf-8", 3, 4, "crlf"};
  EXPECT_EQ(s.ToString(),
            "SidecarSource { Kind = gz, Name = a.gz, CompressedLength = 1, SourceMtime = , SourceCreatedTime = , "
            "ExpandedLength = 0, LogicalOffset = 0, LogicalLength = 0, FirstLine = -1, Encoding = SourceEncoding { "
            "Name = utf-8, Bom = 3, OriginalLength = 4, Newline = crlf, Fold = 1 }, Transcoded = True }");
}

}  // namespace
}  // namespace tarnik::qor
