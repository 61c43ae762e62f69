// Decoding through CompressedFormats::Open: files made by each format's own
// command-line tool, on the system and the built-in path, and the refusals
// with their exact texts.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <functional>

#include "core/compression/compressed_formats.h"
#include "core/compression/crc32.h"
#include "core/compression/compression_test_support.h"
#include "core/compression/decode_failure_stream.h"
#include "core/compression/system_lzma_stream.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/memory_starvation_test_support.h"
#include "runtime/number_format.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

// Input shared by the whole suite: a scratch directory and one sample text, held in memory as the
// expected output and on disk as the tools' input. `plain` must hold exactly the bytes of `text`,
// or each round trip below would fail.
struct Fixture {
  fs::path dir;
  std::string text;
  fs::path plain;
};

// Built once, on the first call, and then shared by the tests of this process. They all write into
// the same directory, so two tests that use one file name for different content would overwrite
// each other.
const Fixture& Data() {
  static const Fixture f = [] {
    Fixture f;
    f.dir = testing::ScratchDir("open");
    // TinyReadsGiveTheSameBytes compares 70,000 decoded bytes with the start of this text, so the
    // text must not get shorter than that.
    f.text = testing::SampleText(300000);
    f.plain = f.dir / "plain.txt";
    testing::WriteFile(f.plain, f.text);
    return f;
  }();
  return f;
}

// Compresses `input` with a shell command template ("{in}" and "{out}").
fs::path Make(const std::string& name, const std::string& command, const fs::path& input) {
  fs::path out = Data().dir / name;
  std::string cmd = command;
  // Each placeholder is replaced until none is left, because the commands for concatenated files
  // name {in} twice. The search restarts at the front after every replacement, so a path must not
  // contain a placeholder itself.
  for (auto [key, value] : {std::pair{"{in}", input.string()}, std::pair{"{out}", out.string()}})
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, std::strlen(key), value);
  // EXPECT and not ASSERT, since ASSERT can only return from a void function. When a tool fails,
  // the command is printed and the caller goes on with the path.
  EXPECT_TRUE(testing::Shell(cmd)) << cmd;
  return out;
}

// Goes through Open and not OpenRaw, so failures carry the format name. Reading to the end
// matters: a missing end mark or trailing data shows only once the decoder gets there.
std::string Decode(const fs::path& path, CompressedKind kind, const CodecLibraries& libraries = {}) {
  auto stream = CompressedFormats::Open(path.string(), kind, libraries);
  return ReadToEnd(*stream);
}

// Turns the outcome into text that can be compared. Only InvalidDataError is caught, so a failure
// of another type escapes and fails the test; a decode that succeeds gives "(no error)", which
// matches no expected message.
std::string DecodeError(const fs::path& path, CompressedKind kind, const CodecLibraries& libraries = {}) {
  try {
    Decode(path, kind, libraries);
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  return "(no error)";
}

// Which set of decoders a test runs against; the tests loop over both and expect the same bytes
// from each.
enum class Path { System, Builtin };

// The libraries a path decodes with: the system's, or the built-in copies
// (zlib's too when `zlib_too`).
CodecLibraries LibrariesOf(Path path, bool zlib_too) {
  if (path == Path::System) return {};
  // With `zlib_too` false, zlib alone stays the system's while the other libraries are the
  // built-in ones. The tests that pass false have no gzip case.
  return {.System = false, .SystemZlib = !zlib_too};
}

// One file to make and decode. The file name also carries meaning: the prefix "cat." marks an
// input that holds the sample text twice, and both tests over the table test for it.
struct ToolCase {
  CompressedKind kind;
  const char* file;
  const char* command;
};

// The -T2 row cuts the text into blocks of 65,536 bytes, so the xz decoder meets several blocks in
// one stream. Brotli has no "cat." row because data after its end mark is refused, as
// RefusalsCarryTheFormatAndReason checks.
const ToolCase kToolCases[] = {
    {CompressedKind::Gzip, "t.gz", "gzip -c {in} > {out}"},
    {CompressedKind::Bzip2, "t.bz2", "bzip2 -c {in} > {out}"},
    {CompressedKind::Xz, "t.xz", "xz -c {in} > {out}"},
    {CompressedKind::Xz, "t-blocks.xz", "xz -T2 --block-size=65536 -c {in} > {out}"},
    {CompressedKind::Lzma, "t.lzma", "xz --format=lzma -c {in} > {out}"},
    {CompressedKind::Zstd, "t.zst", "zstd -q -c {in} > {out}"},
    {CompressedKind::Lz4, "t.lz4", "lz4 -q -c {in} > {out}"},
    {CompressedKind::Brotli, "t.br", "brotli -c {in} > {out}"},
    // Concatenated members, streams and frames decode as one.
    {CompressedKind::Gzip, "cat.gz", "(gzip -c {in}; gzip -c {in}) > {out}"},
    {CompressedKind::Bzip2, "cat.bz2", "(bzip2 -c {in}; bzip2 -c {in}) > {out}"},
    {CompressedKind::Xz, "cat.xz", "(xz -c {in}; xz -c {in}) > {out}"},
    {CompressedKind::Zstd, "cat.zst", "(zstd -q -c {in}; zstd -q -c {in}) > {out}"},
    {CompressedKind::Lz4, "cat.lz4", "(lz4 -q -c {in}; lz4 -q -c {in}) > {out}"},
};

TEST(CompressedFormatsOpen, ReadsWhatTheCommandLineToolsWriteOnBothPaths) {
  for (const auto& c : kToolCases) {
    fs::path file = Make(c.file, c.command, Data().plain);
    // A concatenated file must give the text twice. A decoder that stops at the first end mark
    // would return only half and fail the size check below.
    std::string expected = std::string(c.file).starts_with("cat.") ? Data().text + Data().text : Data().text;
    for (Path path : {Path::System, Path::Builtin}) {
      SCOPED_TRACE(std::string(c.file) + (path == Path::System ? " system" : " built-in"));
      const CodecLibraries libraries = LibrariesOf(path, true);
      std::string got = Decode(file, c.kind, libraries);
      // The size is checked first and ends the test on a mismatch. The content is then compared as
      // a bool, so that a failure doesn't print two texts of several hundred thousand characters.
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
  }
}

TEST(CompressedFormatsOpen, TinyReadsGiveTheSameBytes) {
  // One byte at a time drives every decoder through its refill paths.
  for (const auto& c : kToolCases) {
    // Only the concatenated rows run here, which still covers five formats: gzip, bzip2, xz, zstd
    // and lz4.
    if (!std::string(c.file).starts_with("cat.")) continue;
    fs::path file = Make(c.file, c.command, Data().plain);
    for (Path path : {Path::System, Path::Builtin}) {
      SCOPED_TRACE(c.file);
      const CodecLibraries libraries = LibrariesOf(path, true);
      auto stream = CompressedFormats::Open(file.string(), c.kind, libraries);
      std::string got;
      std::byte b[1];
      for (size_t i = 0; i < 70000; ++i) {
        // Exactly one byte must come back each time. A 0 would mean the end of the stream, so a
        // decoder may not return it merely because it has to fetch more input first.
        ASSERT_EQ(stream->Read(b), 1u);
        got += static_cast<char>(b[0]);
      }
      EXPECT_EQ(got, Data().text.substr(0, 70000));
    }
  }
}

TEST(CompressedFormatsOpen, EmptyInputsDecodeToNothing) {
  fs::path empty = Data().dir / "empty";
  testing::WriteFile(empty, "");
  // A file of zero bytes is no valid stream in these formats, yet it must read as empty and not as
  // cut short. Xz and Brotli are tested further down with files their tools made from empty input,
  // which do have a header and an end.
  for (auto kind : {CompressedKind::Gzip, CompressedKind::Bzip2, CompressedKind::Zstd, CompressedKind::Lz4}) {
    for (Path path : {Path::System, Path::Builtin}) {
      const CodecLibraries libraries = LibrariesOf(path, true);
      EXPECT_EQ(Decode(empty, kind, libraries), "") << CompressedFormats::Name(kind);
    }
  }
  // An empty bzip2 stream and an empty file compressed by the tools.
  fs::path nothing = Data().dir / "nothing.txt";
  testing::WriteFile(nothing, "");
  EXPECT_EQ(Decode(Make("nothing.bz2", "bzip2 -c {in} > {out}", nothing), CompressedKind::Bzip2), "");
  EXPECT_EQ(Decode(Make("nothing.xz", "xz -c {in} > {out}", nothing), CompressedKind::Xz), "");
  EXPECT_EQ(Decode(Make("nothing.br", "brotli -c {in} > {out}", nothing), CompressedKind::Brotli), "");
}

// Writes the start of a file under a new name. A value of 0 or more is the number of bytes to
// keep, a negative one the number to drop from the end: with 1,000 bytes, 10 keeps 10 and -100
// keeps 900. The number dropped must not exceed the file's size, because the sum is unsigned.
fs::path Cut(const fs::path& file, const std::string& name, long keep_or_drop) {
  std::string bytes = testing::ReadFile(file);
  size_t keep = keep_or_drop >= 0 ? static_cast<size_t>(keep_or_drop) : bytes.size() + keep_or_drop;
  fs::path out = Data().dir / name;
  testing::WriteFile(out, bytes.substr(0, keep));
  return out;
}

// Damages valid files in different ways and compares the whole message, format name included.
// Changing the wording of a decoder's error therefore means changing this table too.
TEST(CompressedFormatsOpen, RefusalsCarryTheFormatAndReason) {
  fs::path bz2 = Make("r.bz2", "bzip2 -c {in} > {out}", Data().plain);
  fs::path two_bz2 = Make("r2.bz2", "(bzip2 -c {in}; bzip2 -c {in}) > {out}", Data().plain);
  fs::path xz = Make("r.xz", "xz -c {in} > {out}", Data().plain);
  fs::path lzma = Make("r.lzma", "xz --format=lzma -c {in} > {out}", Data().plain);
  fs::path br = Make("r.br", "brotli -c {in} > {out}", Data().plain);
  fs::path zst = Make("r.zst", "zstd -q -c {in} > {out}", Data().plain);
  fs::path lz4 = Make("r.lz4", "lz4 -q -c {in} > {out}", Data().plain);

  std::string xz_bytes = testing::ReadFile(xz);
  // XOR with a non-zero value is certain to change the byte, whatever it was, so the file can't
  // stay valid by chance.
  xz_bytes[xz_bytes.size() / 2] ^= 0x55;  // inside the only block
  fs::path xz_bad = Data().dir / "bad.xz";
  testing::WriteFile(xz_bad, xz_bytes);
  fs::path random_br = Data().dir / "random.br";
  testing::WriteFile(random_br, testing::RandomBytes(4000));
  fs::path br_trailing = Data().dir / "trailing.br";
  testing::WriteFile(br_trailing, testing::ReadFile(br) + "extra");
  fs::path bz2_trailing = Data().dir / "trailing.bz2";
  // The bytes follow a complete stream, where another member could start. They must be reported as
  // bad data and not dropped as padding.
  testing::WriteFile(bz2_trailing, testing::ReadFile(bz2) + "garbage!");

  // Only short.lzma differs between the paths: its 10 bytes are fewer than the 13-byte header,
  // which the built-in decoder reads itself and fails on with EndOfStreamError. cut2.bz2 is cut in
  // its second stream, so a first stream that decoded whole must not hide the loss. Error numbers
  // have to be the same on both paths.
  struct Case {
    fs::path file;
    CompressedKind kind;
    std::string system, builtin;  // expected messages; builtin empty = same
  } cases[] = {
      {Cut(two_bz2, "cut2.bz2", -100), CompressedKind::Bzip2,
       "bzip2: the data ended before its end mark (the file may be cut short)", ""},
      {bz2_trailing, CompressedKind::Bzip2, "bzip2: could not read the data (error -5)", ""},
      {Cut(xz, "cut.xz", -30), CompressedKind::Xz, "xz: the data ended before its end mark (the file may be cut short)",
       ""},
      {xz_bad, CompressedKind::Xz, "xz: could not read the data (error 9)", ""},
      {Cut(lzma, "cut.lzma", -1000), CompressedKind::Lzma,
       "lzma: the data ended before its end mark (the file may be cut short)", ""},
      {Cut(lzma, "short.lzma", 10), CompressedKind::Lzma,
       "lzma: the data ended before its end mark (the file may be cut short)",
       "lzma: Unable to read beyond the end of the stream."},
      {Cut(br, "cut.br", -50), CompressedKind::Brotli, "brotli: the stream ended before its end mark (cut short)", ""},
      {random_br, CompressedKind::Brotli, "brotli: the data is not valid brotli", ""},
      {br_trailing, CompressedKind::Brotli, "brotli: there is data after the end mark of the stream", ""},
      {Cut(zst, "cut.zst", -20), CompressedKind::Zstd,
       "zstd: the data ended before its end mark (the file may be cut short)", ""},
      {Cut(lz4, "cut.lz4", -20), CompressedKind::Lz4,
       "lz4: the data ended before its end mark (the file may be cut short)", ""},
  };
  for (const auto& c : cases) {
    for (Path path : {Path::System, Path::Builtin}) {
      SCOPED_TRACE(c.file.filename().string() + (path == Path::System ? " system" : " built-in"));
      const CodecLibraries libraries = LibrariesOf(path, false);
      // An empty `builtin` text stands for "same as system", so it is never compared as a message
      // itself.
      EXPECT_EQ(DecodeError(c.file, c.kind, libraries),
                path == Path::Builtin && !c.builtin.empty() ? c.builtin : c.system);
    }
  }
}

TEST(CompressedFormatsOpen, KindsWithoutADecoderAreRefused) {
  // Makes a new stream for each call, since the opened decoder takes ownership of the one it gets.
  auto raw = [] { return std::make_unique<MemoryInputStream>("PK\x03\x04"); };
  try {
    // OpenRaw lets the UnsupportedError through as it is, without the format name in front.
    CompressedFormats::OpenRaw(raw(), CompressedKind::Zip, "a.zip", 0);
    FAIL();
  } catch (const UnsupportedError& e) {
    EXPECT_STREQ(e.what(), "cannot decompress as zip: a.zip");
  }
  try {
    // Open wraps the same refusal, which is why "?" appears twice: first as the format name put in
    // front, then inside the message of the inner error.
    CompressedFormats::Open(raw(), CompressedKind::None, "a.txt", 0);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "?: cannot decompress as ?: a.txt");
    // The first failure stays reachable.
    try {
      // Throws only if the caught error carries another one inside, so reaching FAIL means the
      // original cause was lost in the wrapping.
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const UnsupportedError&) {
    }
  }
  // A file that can't be opened is no fault of its data, so the IoError must come out unchanged
  // and not as InvalidDataError.
  EXPECT_THROW(CompressedFormats::Open(Data().dir / "missing.bz2", CompressedKind::Bzip2), IoError);
}

TEST(CompressedFormatsOpen, XzUsesTheRequestedDecoderThreads) {
  // Threads can share the work only if the file has more than one block, hence the small block
  // size.
  fs::path file = Make("mt.xz", "xz -T2 --block-size=65536 -c {in} > {out}", Data().plain);
  for (int threads : {1, 4}) {
    std::unique_ptr<InputStream> in = std::make_unique<FileInputStream>(file.string());
    auto decoder = SystemLzmaStream::TryCreate(in, true, threads);
    ASSERT_TRUE(decoder);
    // The decoder must report the count it was asked for, and its output must not depend on that
    // count.
    EXPECT_EQ(decoder->Threads(), threads);
    EXPECT_TRUE(ReadToEnd(*decoder) == Data().text);
  }
  // Without the system library the built-in decoder runs on one thread.
  auto builtin = CompressedFormats::OpenRaw(std::make_unique<FileInputStream>(file.string()), CompressedKind::Xz,
                                            file.string(), 4, LibrariesOf(Path::Builtin, false));
  // OpenRaw is used because Open would hand back the stream that wraps failures, and this cast
  // would then give null. The built-in xz decoder has the same class as the system one, and
  // reports 1 thread although 4 were requested.
  auto* lzma = dynamic_cast<SystemLzmaStream*>(builtin.get());
  ASSERT_NE(lzma, nullptr);
  EXPECT_EQ(lzma->Threads(), 1);
  EXPECT_TRUE(ReadToEnd(*builtin) == Data().text);
}

// The limit is a quarter of the available memory, held between 256 MiB and 4 GiB: 8 GiB gives 2
// GiB, 32 GiB would give 8 and is cut to 4, and 512 MiB would give 128 MiB and is raised to 256.
// Zero or a negative number means the amount is unknown and gives 1 GiB.
TEST(CompressedFormatsOpen, ThreadingMemoryLimitIsAQuarterWithinBounds) {
  const int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;
  struct Case {
    int64_t available;
    uint64_t want;
  } cases[] = {
      {16 * GiB, 4ull << 30}, {32 * GiB, 4ull << 30}, {512 * MiB, 256ull << 20},
      {8 * GiB, 2ull << 30},  {0, 1ull << 30},        {-1, 1ull << 30},
      {3 * GiB, 768ull << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemLzmaStream::ThreadingMemoryLimit(c.available), c.want) << c.available;
  // Without an argument the limit comes from the running machine, so only the lower bound can be
  // checked. It holds as long as no address-space limit leaves the process less room, the case of
  // the next test.
  EXPECT_GE(SystemLzmaStream::ThreadingMemoryLimit(), 256ull << 20);
}

// The floor is for machines: a process held to 100 MiB by an address-space
// limit lets the decoder's threads have a quarter of that.
TEST(CompressedFormatsOpen, ThreadingMemoryLimitStaysWithinAQuarterOfTheRoomALimitLeaves) {
  if (!tarnik::testing::kStarvingWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const int64_t limit = tarnik::testing::AskWithRoom(
      int64_t{100} << 20, [] { return static_cast<int64_t>(SystemLzmaStream::ThreadingMemoryLimit()); });
  // A quarter of 100 MiB is 25 MiB, the upper bound. The lower one leaves slack for address space
  // already in use when the question is asked. A result of 256 MiB would mean the floor had
  // overridden the process's own limit.
  EXPECT_GT(limit, int64_t{23} << 20);
  EXPECT_LE(limit, int64_t{25} << 20);
}

// Unlike the threading limit, this one takes the available memory whole, without a quarter or a
// floor: 512 MiB stays 512 MiB. An unknown amount (0 or negative) gives the ceiling.
TEST(CompressedFormatsOpen, DecoderMemoryLimitIsTheSmallerOfAvailableAndTheCeiling) {
  const int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;
  const uint64_t ceiling = SystemLzmaStream::kDecoderMemoryCeiling;
  struct Case {
    int64_t available;
    uint64_t want;
  } cases[] = {
      {16 * GiB, ceiling}, {512 * MiB, 512ull << 20}, {0, ceiling}, {-1, ceiling}, {1600 * MiB, ceiling},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemLzmaStream::DecoderMemoryLimit(c.available), c.want) << c.available;
  EXPECT_LE(SystemLzmaStream::DecoderMemoryLimit(), ceiling);
  // Together with the 1,600 MiB row above, this pins the ceiling between 1,552 and 1,600 MiB. A
  // constant outside that range fails one of the two checks.
  EXPECT_GE(ceiling, (1536ull + 16) << 20);  // the largest dictionary xz writes, and the decoder's state
}

// Headers that ask for a 4 GiB dictionary: refused with a clear error
// before the decoder takes the memory, on every decoder path.
TEST(CompressedFormatsOpen, DictionariesBeyondTheMemoryLimitAreRefused) {
  // .lzma: properties, dictionary size, unknown uncompressed size.
  std::string lzma = std::string("\x5D\xFF\xFF\xFF\xFF", 5) + std::string(8, '\xFF') + std::string(64, '\0');
  // .xz: stream header with a CRC-32 check, then a block header naming LZMA2
  // with the largest dictionary its one property byte can say.
  std::string xz("\xFD" "7zXZ\0", 6);
  // The explicit lengths keep the zero bytes; without them the string would end at the first one.
  std::string flags("\x00\x01", 2);
  xz += flags;
  // The checksum covers the two flag bytes only and not the magic before them. It has to be right,
  // or the decoder would refuse the header before it ever reads the dictionary size.
  le::Append(xz, Crc32::Of(flags));
  std::string block("\x02\x00\x21\x01\x28\x00\x00\x00", 8);
  // The checksum is computed before Append changes `block`, so it covers just the 8 bytes above.
  // Anyone editing those bytes gets a matching checksum without further work.
  le::Append(block, Crc32::Of(block));
  xz += block + std::string(64, '\0');
  fs::path lzma_file = Data().dir / "huge-dictionary.lzma";
  fs::path xz_file = Data().dir / "huge-dictionary.xz";
  testing::WriteFile(lzma_file, lzma);
  testing::WriteFile(xz_file, xz);
  // Does the work of DecodeError for any callable, so that the loop at the end can also test a
  // decoder that wasn't opened through CompressedFormats.
  auto refusal = [](const std::function<std::string()>& decode) {
    try {
      decode();
    } catch (const InvalidDataError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  // The expected number follows the machine the test runs on; the shift turns bytes into whole
  // MiB, as in the message.
  const std::string allowed = FormatN0(static_cast<int64_t>(SystemLzmaStream::DecoderMemoryLimit() >> 20));
  auto expect_refusal = [&](const std::string& message, const std::string& format) {
    EXPECT_EQ(message, format + ": decoding needs more than the " + allowed +
                           " MiB of memory allowed (the file declares a dictionary that large)");
  };
  for (Path path : {Path::System, Path::Builtin}) {
    SCOPED_TRACE(path == Path::System ? "system" : "built-in");
    const CodecLibraries libraries = LibrariesOf(path, false);
    expect_refusal(refusal([&] { return Decode(lzma_file, CompressedKind::Lzma, libraries); }), "lzma");
    expect_refusal(refusal([&] { return Decode(xz_file, CompressedKind::Xz, libraries); }), "xz");
  }
  // These decoders are used without the wrapper that Open adds, so the "xz: " in the message comes
  // from the stream itself. Creating one must succeed even for this file, since the refusal comes
  // only with the first read. Both the single-threaded and the threaded decoder have to refuse.
  for (int threads : {1, 4}) {
    std::unique_ptr<InputStream> in = std::make_unique<FileInputStream>(xz_file.string());
    auto decoder = SystemLzmaStream::TryCreate(in, true, threads);
    ASSERT_TRUE(decoder);
    expect_refusal(refusal([&] { return ReadToEnd(*decoder); }), "xz");
  }
}

// Errors marked true get the format name put in front by DecodeFailureStream. InvalidDataError is
// false because it already has its message, and a second pass would name the format twice. I/O
// errors, cancellation and lack of memory say nothing about the file's content and must keep their
// type.
TEST(CompressedFormatsOpen, DecodeFailuresAreTheFailuresAboutData) {
  struct Case {
    std::exception_ptr error;
    bool want;
  } cases[] = {
      {std::make_exception_ptr(EndOfStreamError()), true},
      {std::make_exception_ptr(ArgumentError("bad")), true},
      {std::make_exception_ptr(UnsupportedError("no")), true},
      {std::make_exception_ptr(std::out_of_range("index")), true},
      {std::make_exception_ptr(IoError("disk")), false},
      {std::make_exception_ptr(AccessDeniedError("denied")), false},
      {std::make_exception_ptr(InvalidDataError("bzip2: x")), false},
      {std::make_exception_ptr(CancelledError()), false},
      {std::make_exception_ptr(std::bad_alloc()), false},
  };
  for (const auto& c : cases) {
    // Throwing the stored error again is how its real type becomes visible, as an exception_ptr
    // can't be inspected directly.
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(DecodeFailureStream::IsDecodeFailure(e), c.want) << e.what();
    }
  }
}

// A decoder that fails the way a built-in one might.
class FailingStream final : public InputStream {
 public:
  explicit FailingStream(std::exception_ptr error) : error_(std::move(error)) {}
  // The stored error can be thrown any number of times, so each read fails in the same way.
  size_t Read(std::span<std::byte>) override { std::rethrow_exception(error_); }

 private:
  std::exception_ptr error_;
};

TEST(CompressedFormatsOpen, DecodeFailureStreamNamesTheFormat) {
  DecodeFailureStream cut(std::make_unique<FailingStream>(std::make_exception_ptr(EndOfStreamError())), "bzip2");
  std::byte b[4];
  try {
    cut.Read(b);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "bzip2: Unable to read beyond the end of the stream.");
  }
  // The opposite case: an error about the disk passes through with its type and text unchanged,
  // and without "xz: " in front.
  DecodeFailureStream disk(std::make_unique<FailingStream>(std::make_exception_ptr(IoError("disk gone"))), "xz");
  try {
    disk.Read(b);
    FAIL();
  } catch (const InvalidDataError&) {
    FAIL() << "an I/O failure is not about the data";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
  disk.Close();
  // A read after Close must be refused by the wrapper itself. Had it reached the inner stream, the
  // IoError "disk gone" would come out here instead.
  EXPECT_THROW(disk.Read(b), ObjectDisposedError);
}

}  // namespace
}  // namespace tarnik::core
