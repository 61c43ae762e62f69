/*
 * Checks how inputs are classified, how names and leading bytes are judged, and how a gzip trailer
 * is read and compared with decoded output. Some inputs are byte strings written by hand; others
 * come from real command-line tools, so gzip, bzip2, xz, zstd, lz4, brotli and tar must be on the
 * machine. The larger tests walk tables of cases and compare each result with the wanted one.
 * Tests that touch the disk each use a scratch directory name of their own.
 */
#include "core/compression/compressed_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "core/compression/compression_test_support.h"
#include "core/compression/crc32.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;
using K = CompressedKind;
using R = CompressedReject;

// The parentheses make the redirections cover the whole pipeline: in "gzip -c | gzip -c" the first
// gzip reads the input file. Without them the input would go to the last command alone. The
// counter gives each call its own pair of files.
std::string Tool(const std::string& command, std::string_view input) {
  static const fs::path dir = testing::ScratchDir("probe-tool");
  static int counter = 0;
  fs::path in = dir / ("in" + std::to_string(counter)), out = dir / ("out" + std::to_string(counter));
  ++counter;
  testing::WriteFile(in, input);
  EXPECT_TRUE(testing::Shell("(" + command + ") < " + in.string() + " > " + out.string())) << command;
  return testing::ReadFile(out);
}

// Calls overwrite the same two files, which works because the archive is read into memory before
// returning.
std::string TarOf(std::string_view content) {
  static const fs::path dir = testing::ScratchDir("probe-tar");
  testing::WriteFile(dir / "member.txt", content);
  EXPECT_TRUE(testing::Shell("tar -C " + dir.string() + " -cf " + (dir / "a.tar").string() + " member.txt"));
  return testing::ReadFile(dir / "a.tar");
}

// A 13-byte .lzma header with no data after it: the properties byte, a little-endian dictionary
// size of 0x00800000 (8 MiB) and eight 0xFF bytes for an unknown length. The explicit 5 keeps the
// zero bytes in the literal.
std::string LzmaHeaderOnly() {
  return std::string("\x5D\x00\x00\x80\x00", 5) + std::string(8, '\xFF');
}

TEST(CompressedInput, ProbeJudgesByNameAndContent) {
  const fs::path dir = testing::ScratchDir("probe");
  const std::string text = "line one\nline two\n";
  const std::string image = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(600, '\0');
  // Holds zero bytes like the image above, but the UTF-16 little-endian byte-order mark in front
  // makes it count as text.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("h\0i\0\n\0", 6);
  // The cases also fix which check wins. A .tgz or .tar.gz name is refused whether or not the file
  // exists or decodes, so a missing a.tgz gives TarArchive while a missing a.gz gives Unreadable.
  // Gzip bytes under a .log name stay plain, yet bzip2 bytes are recognised even under .txt or
  // .gz. Brotli has no magic, so random bytes named .br are Corrupt rather than WrongFormat.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: the file does not exist
    CompressedProbe want;
  } cases[] = {
      {"a.tgz", std::nullopt, {K::None, R::TarArchive}},
      {"b.TGZ", Tool("gzip -c", text), {K::None, R::TarArchive}},
      {"a.gz", std::nullopt, {K::None, R::Unreadable}},
      {"a.zip", std::nullopt, {K::None, R::Unreadable}},
      {"a.log", std::nullopt, {K::None, R::None}},
      {"plain.gz", text, {K::None, R::NotGzip}},
      {"ten.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), {K::None, R::Corrupt}},
      {"damaged.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(30, '\xFF'), {K::None, R::Corrupt}},
      {"any.tar.gz", std::string("\x1f\x8b garbage that is never decoded"), {K::None, R::TarArchive}},
      {"nested.gz", Tool("gzip -c | gzip -c", text), {K::None, R::NestedGzip}},
      {"tar.gz.gz", Tool("gzip -c", TarOf(text)), {K::None, R::TarArchive}},
      {"image.gz", Tool("gzip -c", image), {K::None, R::NotText}},
      {"utf16.gz", Tool("gzip -c", utf16), {K::Gzip, R::None}},
      {"good.GZ", Tool("gzip -c", text), {K::Gzip, R::None}},
      {"gzip-named.log", Tool("gzip -c", text), {K::None, R::None}},
      {"plain.bz2", text, {K::None, R::WrongFormat}},
      {"missing.bz2", std::nullopt, {K::None, R::Unreadable}},
      {"bzip2-named.txt", Tool("bzip2 -c", text), {K::Bzip2, R::None}},
      {"bzip2-named.gz", Tool("bzip2 -c", text), {K::Bzip2, R::None}},
      {"empty-stream.bz2", Tool("bzip2 -c", ""), {K::Bzip2, R::None}},
      {"twice.bz2", Tool("bzip2 -c | bzip2 -c", text), {K::None, R::NestedCompression}},
      {"zstd-inside.xz", Tool("zstd -q -c | xz -c", text), {K::None, R::NestedCompression}},
      {"tar.xz", Tool("xz -c", TarOf(text)), {K::None, R::TarArchive}},
      {"image.zst", Tool("zstd -q -c", image), {K::None, R::NotText}},
      {"good.lz4", Tool("lz4 -q -c", text), {K::Lz4, R::None}},
      {"good.br", Tool("brotli -c", text), {K::Brotli, R::None}},
      {"empty.br", std::string(), {K::None, R::WrongFormat}},
      {"random.br", testing::RandomBytes(3000), {K::None, R::Corrupt}},
      {"cut.xz", Tool("xz -c", testing::RandomBytes(5000)).substr(0, 100), {K::None, R::Corrupt}},
      {"twelve.lzma", LzmaHeaderOnly().substr(0, 12), {K::None, R::WrongFormat}},
      {"good.LZMA", Tool("xz --format=lzma -c", text), {K::Lzma, R::None}},
      {"header-only.lzma", LzmaHeaderOnly(), {K::None, R::Corrupt}},
      {"good.zip", std::string("PK\x03\x04rest is not examined", 24), {K::Zip, R::None}},
      {"empty-archive.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), {K::None, R::NotZip}},
      {"plain.txt", text, {K::None, R::None}},
  };
  // Cases without content rely on no other case having written that name, so the names in the
  // table must stay distinct.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / c.name;
    if (c.content) testing::WriteFile(path, *c.content);
    EXPECT_EQ(CompressedInput::Probe(path.string()).ToString(), c.want.ToString());
  }
}

TEST(CompressedInput, ProbeReportsUnreadableFilesWithoutBlocking) {
  const fs::path dir = testing::ScratchDir("probe-unreadable");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a probe that
  // opened it that way would hang the test instead of failing it.
  for (const char* name : {"fifo.gz", "fifo.bz2", "fifo.zip"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    EXPECT_EQ(CompressedInput::Probe((dir / name).string()), (CompressedProbe{K::None, R::Unreadable})) << name;
  }
  fs::create_directory(dir / "folder.xz");
  fs::create_directory(dir / "folder.gz");
  fs::create_symlink(dir / "nowhere", dir / "dangling.zst");
  for (const char* name : {"folder.xz", "folder.gz", "dangling.zst"})
    EXPECT_EQ(CompressedInput::Probe((dir / name).string()), (CompressedProbe{K::None, R::Unreadable})) << name;
  // A plain name is the caller's to open.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  // Content is looked at under plain names too, as bzip2-named.txt shows, but here being unable to
  // read it must give plain input, not Unreadable.
  EXPECT_EQ(CompressedInput::Probe((dir / "fifo.log").string()), CompressedProbe{});
}

TEST(CompressedInput, NamesAndHeads) {
  struct Case {
    std::string path;
    bool looks_compressed;
  } cases[] = {
      {"a.GZ", true},   {"a.tgz", true},   {"a.zip", true},  {"a.bz2", true},  {"a.Bzip2", true},
      {"a.xz", true},   {"a.lzma", true},  {"a.zst", true},  {"a.zstd", true}, {"a.lz4", true},
      {"a.br", true},   {"a.tbz2", true},  {"a.txz", true},  {"a.log", false}, {"gz", false},
      {"a.gzip", false}, {"a.tar", false}, {"a.7z", false},  {"", false},
  };
  // A suffix counts only whole and with its dot: "gz" and "a.gzip" do not match.
  for (const auto& c : cases) EXPECT_EQ(CompressedInput::NameLooksCompressed(c.path), c.looks_compressed) << c.path;
  auto ext = CompressedInput::CompressedExtensions();
  EXPECT_EQ(std::vector<std::string_view>(ext.begin(), ext.end()),
            (std::vector<std::string_view>{".bz2", ".bzip2", ".xz", ".lzma", ".zst", ".zstd", ".lz4", ".br", ".tbz2",
                                           ".txz"}));

  // An empty optional never equals a value, so these comparisons also check that an answer was
  // given, even for an empty head.
  EXPECT_EQ(CompressedInput::PlainFromHead("a.log", testing::Bytes("hello")), CompressedProbe{});
  EXPECT_EQ(CompressedInput::PlainFromHead("a.log", testing::Bytes("")), CompressedProbe{});
  EXPECT_FALSE(CompressedInput::PlainFromHead("a.log.gz", testing::Bytes("hello")));
  // The magic alone withholds the answer, although Probe itself calls gzip bytes under a .log name
  // plain.
  EXPECT_FALSE(CompressedInput::PlainFromHead("a.log", testing::Bytes("\x1f\x8b\x08")));
  EXPECT_FALSE(CompressedInput::PlainFromHead("a.log", testing::Bytes("BZh91AY")));

  EXPECT_EQ((CompressedProbe{K::Gzip, R::None}).ToString(),
            "CompressedProbe { Kind = Gzip, Reject = None, IsCompressed = True, IsRejected = False }");
  EXPECT_EQ((CompressedProbe{K::None, R::NestedCompression}).ToString(),
            "CompressedProbe { Kind = None, Reject = NestedCompression, IsCompressed = False, IsRejected = True }");
}

TEST(CompressedInput, ReadTrailerTakesTheLastEightBytes) {
  const fs::path dir = testing::ScratchDir("trailer");
  testing::WriteFile(dir / "seven", "1234567");
  // The leading X shows that the count runs from the end of the file. Bytes 01 02 03 04, read
  // little-endian, give the CRC 0x04030201.
  testing::WriteFile(dir / "nine", std::string("X\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  EXPECT_FALSE(CompressedInput::ReadTrailer((dir / "seven").string()).Found);
  EXPECT_FALSE(CompressedInput::ReadTrailer((dir / "missing").string()).Found);
  EXPECT_FALSE(CompressedInput::ReadTrailer(dir.string()).Found);
  GzipTrailer t = CompressedInput::ReadTrailer((dir / "nine").string());
  EXPECT_TRUE(t.Found);
  EXPECT_EQ(t.Crc, 0x04030201u);
  EXPECT_EQ(t.Size, 0x08070605u);
}

// Turns the outcome into text so that acceptance and exact error messages fit one table. An
// exception of another type escapes and fails the test.
std::string VerifyMessage(const GzipTrailer& trailer, int64_t written, uint32_t crc,
                          const CompressedInput::SuffixCrc& suffix = {}) {
  try {
    CompressedInput::VerifyGzipOutput(trailer, written, crc, suffix);
    return "accepted";
  } catch (const InvalidDataError& e) {
    return e.what();
  }
}

TEST(CompressedInput, VerifyGzipOutputComparesTheLastMember) {
  // Together they act as two gzip members of 100 and 20 bytes. The last trailer describes only the
  // 20, while the decoder's CRC covers all 120.
  const std::string first = testing::SampleText(100, 1), last = testing::SampleText(20, 2);
  const std::string all = first + last;
  const uint32_t last_crc = Crc32::Of(last), all_crc = Crc32::Of(all);
  // With n = 500 the start 120 - 500 wraps to a huge unsigned number and substr throws
  // out_of_range, so the oversized-trailer case also shows that the suffix is not asked for there.
  // With n = 0 the CRC is that of no bytes, which is 0.
  auto suffix = [&](int64_t n) { return Crc32::Of(std::string_view(all).substr(all.size() - n)); };
  const std::string refused120 =
      "could not read the gzip to the end: the trailer does not match the decompressed data (written=120, isize=20)";
  // In the modulo case 2^32 + 5 bytes were written, which leaves 5 and matches the stored 5. XOR
  // with 1 flips one CRC bit, a certain mismatch.
  struct Case {
    std::string name;
    GzipTrailer trailer;
    int64_t written;
    uint32_t crc;
    CompressedInput::SuffixCrc suffix;
    std::string want;
  } cases[] = {
      {"single member", {true, all_crc, 120}, 120, all_crc, {}, "accepted"},
      {"sizes compare modulo 2^32", {true, 7, 5}, (int64_t{1} << 32) + 5, 7, {}, "accepted"},
      {"two members with the suffix check", {true, last_crc, 20}, 120, all_crc, suffix, "accepted"},
      {"two members without it", {true, last_crc, 20}, 120, all_crc, {}, refused120},
      {"last member's CRC wrong", {true, last_crc ^ 1, 20}, 120, all_crc, suffix, refused120},
      {"same size, CRC differs: no suffix check", {true, all_crc ^ 1, 120}, 120, all_crc, suffix,
       "could not read the gzip to the end: the trailer does not match the decompressed data (written=120, "
       "isize=120)"},
      {"trailer larger than the output", {true, last_crc, 500}, 120, all_crc, suffix,
       "could not read the gzip to the end: the trailer does not match the decompressed data (written=120, "
       "isize=500)"},
      // A valid file whose last member is empty stores size 0 and CRC 0.
      {"empty last member", {true, 0, 0}, 120, all_crc, suffix, "accepted"},
      {"size 0 but a CRC", {true, 5, 0}, 120, all_crc, suffix,
       "could not read the gzip to the end: the trailer does not match the decompressed data (written=120, "
       "isize=0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyMessage(c.trailer, c.written, c.crc, c.suffix), c.want) << c.name;
}

}  // namespace
}  // namespace tarnik::core
