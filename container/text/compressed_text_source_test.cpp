/*
 * Checks the sequential text sources against files made on the spot by the command-line
 * compressors, so those tools must be installed where the tests run. Sample text is written to a
 * scratch folder, compressed through the shell, decoded through a source in 64 KiB blocks and
 * compared with the original. Further cases damage a file's bytes and expect InvalidDataError, or
 * open a missing path and expect IoError. The gzip cases run once with the default libraries and
 * once with the system zlib ruled out, since the two differ in who checks the trailer.
 */
#include "container/text/compressed_text_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/text/gzip_text_source.h"
#include "container/text/plain_file_text_source.h"
#include "core/compression/compression_test_support.h"
#include "core/compression/crc32.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::CompressedKind;
namespace t = core::testing;

constexpr size_t kBlock = 65'536;

// Reads a source the way the builder does: whole blocks until a short one.
std::string ReadAll(ISequentialTextSource& source, std::vector<int32_t>* counts = nullptr) {
  std::string out;
  std::string block(kBlock, '\0');
  for (;;) {
    int32_t n = source.ReadBlock({reinterpret_cast<std::byte*>(block.data()), block.size()});
    if (counts) counts->push_back(n);
    // The loop stops at zero, not at the first short block, so counts also records the final empty
    // read.
    if (n <= 0) break;
    out.append(block.data(), static_cast<size_t>(n));
  }
  return out;
}

std::string Compress(const std::string& folder, const std::string& name, const std::string& text,
                     const std::string& command) {
  const std::string plain = folder + "/" + name + ".in";
  t::WriteFile(plain, text);
  const std::string out = folder + "/" + name;
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void; a
  // failed command is reported and the test goes on with the path.
  EXPECT_TRUE(t::Shell(command + " < '" + plain + "' > '" + out + "'")) << command;
  return out;
}

TEST(CompressedTextSource, DecodesEveryKindInWholeBlocks) {
  const std::string dir = t::ScratchDir("kinds");
  // 5 * 65,536 + 123 = 327,803 bytes, so the last block with data is a partial one of 123.
  const std::string text = t::SampleText(5 * kBlock + 123, 3);
  struct Case {
    CompressedKind kind;
    std::string name;
    std::string command;
    std::string record_kind;
  } cases[] = {
      {CompressedKind::Gzip, "a.gz", "gzip -c", "gz"},       {CompressedKind::Bzip2, "a.bz2", "bzip2 -c", "bz2"},
      {CompressedKind::Xz, "a.xz", "xz -1 -c", "xz"},           {CompressedKind::Lzma, "a.lzma", "lzma -1 -c", "lzma"},
      {CompressedKind::Zstd, "a.zst", "zstd -q -c", "zst"},  {CompressedKind::Lz4, "a.lz4", "lz4 -q -c", "lz4"},
      {CompressedKind::Brotli, "a.br", "brotli -q 4 -c", "br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Compress(dir, c.name, text, c.command);
    auto source = CompressedTextSource::Open(path, c.kind, 0);
    EXPECT_EQ(source->CompressedLength(), static_cast<int64_t>(t::ReadFile(path).size()));
    std::vector<int32_t> counts;
    EXPECT_EQ(ReadAll(*source, &counts), text);
    ASSERT_EQ(counts.size(), 7u);  // five full blocks, the rest, then the end
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(counts[i], static_cast<int32_t>(kBlock));
    EXPECT_EQ(counts[5], 123);
    EXPECT_LE(source->CompressedPosition(), source->CompressedLength());
    EXPECT_EQ(source->Source().Kind, c.record_kind);
    EXPECT_EQ(source->Source().Name, c.name);
    EXPECT_EQ(source->Source().CompressedLength, source->CompressedLength());
    // A CRC of 0 passes here because no source compares it: the gzip source returns early when its
    // decoder checks trailers, and CompressedTextSource has an empty VerifyComplete.
    source->VerifyComplete(static_cast<int64_t>(text.size()), 0, {});
    source->Dispose();
    EXPECT_EQ(source->CompressedPosition(), source->CompressedLength());  // progress after disposal: all of it
  }
}

TEST(CompressedTextSource, DamageAndMissingFilesFail) {
  const std::string dir = t::ScratchDir("damage");
  EXPECT_THROW(CompressedTextSource::Open(dir + "/missing.xz", CompressedKind::Xz, 0), IoError);
  const std::string path = Compress(dir, "b.bz2", t::SampleText(300'000, 5), "bzip2 -c");
  std::string bytes = t::ReadFile(path);
  // Flips four bits of the middle byte and keeps the file's length, so the failure has to come
  // from the content and not from a truncated file.
  bytes[bytes.size() / 2] ^= 0x55;
  t::WriteFile(path, bytes);
  try {
    // Open and the reads share one try block, so the damage may surface in either; an exception of
    // another type still fails the test.
    auto source = CompressedTextSource::Open(path, CompressedKind::Bzip2, 0);
    ReadAll(*source);
    FAIL() << "damaged data decoded";
  } catch (const InvalidDataError&) {
  }
}

TEST(GzipTextSource, SystemDecoderChecksItselfBuiltInLeavesTheTrailerToVerify) {
  const std::string dir = t::ScratchDir("gz");
  const std::string text = t::SampleText(200'000, 9);
  const std::string path = Compress(dir, "c.gz", text, "gzip -c");
  {
    GzipTextSource source(path);
    EXPECT_TRUE(source.DecoderChecksTrailers());
    EXPECT_FALSE(source.NeedsWholeCrc());
    EXPECT_EQ(ReadAll(source), text);
    // The length and CRC are deliberately wrong for a text of 200,000 bytes, which shows that the
    // call returns before comparing them.
    source.VerifyComplete(1, 1, {});  // nothing to check: the decoder did
  }
  // Ruling out the system zlib selects the decoder that leaves the trailer check to
  // VerifyComplete.
  const core::CodecLibraries builtin{.System = true, .SystemZlib = false};
  {
    GzipTextSource source(path, builtin);
    EXPECT_TRUE(source.NeedsWholeCrc());
    EXPECT_EQ(ReadAll(source), text);
    source.VerifyComplete(static_cast<int64_t>(text.size()), core::Crc32::Of(text), {});
    // The length is right and one bit of the CRC is wrong, so only the CRC comparison can raise
    // the error.
    EXPECT_THROW(source.VerifyComplete(static_cast<int64_t>(text.size()), core::Crc32::Of(text) ^ 1, {}),
                 InvalidDataError);
    // The source has already been read to its end, which does not matter: the call opens the file
    // anew and covers bytes 199,000 to 199,999.
    EXPECT_EQ(source.SuffixCrcByDecodingAgain(static_cast<int64_t>(text.size()), 1000),
              core::Crc32::Of(std::string_view(text).substr(text.size() - 1000)));
  }
  // A damaged trailer: the built-in decoder refuses it itself, and so
  // would the check.
  std::string bytes = t::ReadFile(path);
  // A gzip file ends in four CRC bytes and four length bytes, so the sixth byte from the end lies
  // in the CRC and the length stays right.
  bytes[bytes.size() - 6] ^= 0x01;
  t::WriteFile(path, bytes);
  GzipTextSource source(path, builtin);
  EXPECT_THROW(ReadAll(source), InvalidDataError);
  // VerifyComplete reads the trailer from the path again, so it finds the damage even though the
  // reads before it failed.
  EXPECT_THROW(source.VerifyComplete(static_cast<int64_t>(text.size()), core::Crc32::Of(text), {}), InvalidDataError);
}

TEST(PlainFileTextSource, ReadsTheFileAsItIs) {
  const std::string dir = t::ScratchDir("plain");
  const std::string empty = dir + "/empty.txt";
  t::WriteFile(empty, "");
  PlainFileTextSource e(empty);
  std::vector<int32_t> counts;
  EXPECT_EQ(ReadAll(e, &counts), "");
  // An empty file gives a single read of zero, with no block before it.
  EXPECT_EQ(counts, std::vector<int32_t>{0});
  EXPECT_EQ(e.Source().Kind, "plain");

  const std::string exact = dir + "/exact.txt";
  const std::string text = t::SampleText(kBlock, 4);
  t::WriteFile(exact, text);
  PlainFileTextSource x(exact);
  counts.clear();
  EXPECT_EQ(ReadAll(x, &counts), text);
  // A file of exactly one block fills the first read, so only a second read, returning 0, shows
  // that the end was reached.
  EXPECT_EQ(counts, (std::vector<int32_t>{static_cast<int32_t>(kBlock), 0}));
  EXPECT_EQ(x.CompressedPosition(), static_cast<int64_t>(kBlock));
  EXPECT_FALSE(x.NeedsWholeCrc());
  EXPECT_THROW(PlainFileTextSource(dir + "/missing.txt"), IoError);
}

}  // namespace
}  // namespace tarnik::qor
