/*
 * Builds gzip members by hand around zlib's raw deflate data and checks that the decoding roads
 * give the same text and the same error words. Because Member lays out the framing itself, a test
 * knows where header, data and trailer bytes lie and can damage one of them by index. DecodeAll
 * opens a decoder through GzipDecoder::Open and reads it dry; DecodeError turns a refusal into its
 * text. The GzipPaths tests run once for each Path value, while the plain GzipDecoder tests that
 * compare libraries loop over the default ones and kBuiltin themselves.
 */
#include "core/compression/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/compression/compressed_input.h"
#include "core/compression/compression_test_support.h"
#include "core/compression/crc32.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"

namespace tarnik::core {
namespace {


// Window bits of -15 give a bare deflate stream without zlib header or checksum, so Member can put
// gzip framing around it. One Z_FINISH call has to do it all: the output is sized from
// deflateBound in advance, and anything but Z_STREAM_END fails the test.
std::string RawDeflate(std::string_view data, int level = 6) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// One gzip member; `optional` adds every optional header field (extra,
// name, comment, header CRC), which both decoders must skip. Level 0 stores
// the data as it is.
std::string Member(std::string_view data, bool optional = false, int level = 6) {
  std::string m = {'\x1f', '\x8b', '\x08', static_cast<char>(optional ? 0x1E : 0), 0, 0, 0, 0, 0, '\x03'};
  if (optional) {
    // The extra field starts with its length as two bytes, low byte first: 06 00 for the six bytes
    // that follow. The explicit count of 2 keeps the zero byte, at which a plain C string would
    // stop.
    m += std::string("\x06\x00", 2) + "XYZ123";
    m += std::string("name.txt") + '\0';
    m += std::string("a comment") + '\0';
    // The header CRC is the low 16 bits of the CRC-32 over the header bytes so far, so it must be
    // taken before its own two bytes are appended.
    uint32_t hcrc = Crc32::Of(m);
    m += static_cast<char>(hcrc & 0xFF);
    m += static_cast<char>((hcrc >> 8) & 0xFF);
  }
  m += RawDeflate(data, level);
  // The CRC lands at size - 8 to size - 5 and the length at size - 4 to size - 1, the positions
  // the damage tests count on.
  le::Append(m, Crc32::Of(data));
  le::Append(m, static_cast<uint32_t>(data.size()));
  return m;
}

// The input again from an offset, as a file would be reopened.
IsalGzipStream::Reopen ReopenMemory(const std::string& compressed) {
  // Captures its own copy of the input, so the function still works after the caller's string is
  // gone. An offset equal to the size gives an empty stream; substr throws beyond that.
  return [compressed](int64_t offset) -> std::unique_ptr<InputStream> {
    return std::make_unique<MemoryInputStream>(compressed.substr(static_cast<size_t>(offset)));
  };
}

// The built-in decoder: the system zlib is not used.
constexpr CodecLibraries kBuiltin{.System = true, .SystemZlib = false};

std::string DecodeAll(std::string compressed, bool* checks = nullptr, size_t chunk = 1 << 16, bool isal = false,
                      const CodecLibraries& libraries = {}) {
  // The ISA-L road needs the bytes twice, as the stream and for reopening, so nothing is moved
  // there; only the other road may give `compressed` away.
  auto choice = isal ? GzipDecoder::Open(std::make_unique<MemoryInputStream>(compressed), ReopenMemory(compressed),
                                         libraries)
                     : GzipDecoder::Open(std::make_unique<MemoryInputStream>(std::move(compressed)), libraries);
  if (checks) *checks = choice.checks_trailers;
  std::string out, buf(chunk, '\0');
  for (;;) {
    size_t n = choice.stream->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// Only InvalidDataError becomes text; another exception type passes through and fails the test.
// Output that came before the failure is dropped.
std::string DecodeError(std::string compressed, bool isal = false, const CodecLibraries& libraries = {}) {
  try {
    DecodeAll(std::move(compressed), nullptr, 1 << 16, isal, libraries);
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  return "(no error)";
}

// Isal: ISA-L's inflater with the system zlib as its judge, which must answer
// exactly as the system zlib does.
enum class Path { System, Builtin, Isal };

class GzipPaths : public ::testing::TestWithParam<Path> {
 protected:
  // System and Isal share the default libraries; what separates them is the flag from Isal(),
  // which picks the Open overload that takes a reopen function.
  CodecLibraries Libraries() const { return GetParam() == Path::Builtin ? kBuiltin : CodecLibraries{}; }
  bool System() const { return GetParam() != Path::Builtin; }
  bool Isal() const { return GetParam() == Path::Isal; }
  std::string Decode(std::string compressed, bool* checks = nullptr, size_t chunk = 1 << 16) const {
    return DecodeAll(std::move(compressed), checks, chunk, Isal(), Libraries());
  }
  std::string Error(std::string compressed) const { return DecodeError(std::move(compressed), Isal(), Libraries()); }
};

INSTANTIATE_TEST_SUITE_P(AllPaths, GzipPaths, ::testing::Values(Path::System, Path::Builtin, Path::Isal),
                         [](const auto& info) {
                           return info.param == Path::System ? "System" : info.param == Path::Builtin ? "Builtin" : "Isal";
                         });

// The long text exceeds the default 65536-byte chunk, so its member is spread over several reads.
// Empty members must add no output, and input of no bytes at all counts as a valid empty result.
TEST_P(GzipPaths, DecodesMembersOneAfterAnother) {
  std::string a = testing::SampleText(100000, 3), b = testing::SampleText(20, 4);
  struct Case {
    std::string name, compressed, expected;
  } cases[] = {
      {"one member", Member(a), a},
      {"two members", Member(a) + Member(b), a + b},
      {"optional header fields", Member(b, true) + Member(a, true), b + a},
      {"empty last member", Member(a) + Member(""), a},
      {"only empty members", Member("") + Member(""), ""},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool checks = false;
    EXPECT_TRUE(Decode(c.compressed, &checks) == c.expected);
    EXPECT_EQ(checks, System());
    // Tiny destinations walk the header and trailer states byte by byte.
    EXPECT_TRUE(Decode(c.compressed, nullptr, 1) == c.expected);
  }
}

TEST_P(GzipPaths, RefusesDamagedInputWithZlibsWords) {
  std::string a = testing::SampleText(50000, 5);
  std::string whole = Member(a) + Member(a);
  std::string bad_crc = whole;
  bad_crc[bad_crc.size() - 6] ^= 1;
  // The same damage in the first of two members, which a check of the last
  // trailer alone never sees.
  const std::string first = Member(a);
  std::string first_crc = whole;
  // `whole` begins with the same bytes as `first`, so an index counted back from first.size()
  // lands in the first trailer: - 6 is the third byte of its CRC, - 2 the third byte of its
  // length.
  first_crc[first.size() - 6] ^= 1;
  std::string first_length = whole;
  first_length[first.size() - 2] ^= 1;
  // A stored first member whose text was altered: it inflates without
  // complaint, only its trailer tells.
  std::string stored = Member(a, false, 0) + Member(a);
  // Ten header bytes and the five-byte stored-block header put the text at index 15, so index 100
  // is byte 85 of the text and the framing stays intact.
  stored[100] ^= 0x20;
  struct Case {
    std::string name, compressed, system, builtin;
  } cases[] = {
      {"cut inside the last member", whole.substr(0, whole.size() - 300),
       "the gzip data ended before its trailer (the file may be cut short)", ""},
      {"cut inside the trailer", whole.substr(0, whole.size() - 3),
       "the gzip data ended before its trailer (the file may be cut short)", ""},
      {"cut inside a header", Member(a) + Member(a, true).substr(0, 14),
       "the gzip data ended before its trailer (the file may be cut short)", ""},
      {"garbage after the last member", whole + "junk!", "could not read as gzip: incorrect header check", ""},
      {"wrong compression method", std::string("\x1f\x8b\x07", 3) + std::string(20, '\0'),
       "could not read as gzip: unknown compression method", ""},
      // Both decoders check every member's trailer.
      {"corrupted trailer", bad_crc, "could not read as gzip: incorrect data check", ""},
      {"corrupted CRC of the first member", first_crc, "could not read as gzip: incorrect data check", ""},
      {"corrupted length of the first member", first_length, "could not read as gzip: incorrect length check", ""},
      {"altered text in a stored first member", stored, "could not read as gzip: incorrect data check", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The condition groups as (System() || builtin is empty), so an empty `builtin` means that the
    // built-in decoder must use zlib's words too.
    EXPECT_EQ(Error(c.compressed), System() || c.builtin.empty() ? c.system : c.builtin);
  }
}

TEST_P(GzipPaths, CorruptedTrailerIsCaughtByTheDecoderAndByTheTrailerCheck) {
  std::string a = testing::SampleText(10000, 6);
  std::string file = Member(a);
  file[file.size() - 5] ^= 0x40;  // the stored CRC
  auto path = testing::ScratchDir("gz-trailer") / "bad.gz";
  testing::WriteFile(path, file);
  GzipTrailer trailer = CompressedInput::ReadTrailer(path.string());
  ASSERT_TRUE(trailer.Found);
  EXPECT_THROW(Decode(file), InvalidDataError);
  // The length and CRC passed here are those of the undamaged text, so the only thing left to
  // object to is the CRC read from the file.
  EXPECT_THROW(CompressedInput::VerifyGzipOutput(trailer, static_cast<int64_t>(a.size()), Crc32::Of(a)),
               InvalidDataError);
}

// The -N option stores the file name, so this header carries a field that Member leaves out by
// default. The test needs a gzip command that the shell can find.
TEST(GzipDecoder, ReadsFilesOfTheGzipTool) {
  auto dir = testing::ScratchDir("gz-tool");
  std::string text = testing::SampleText(200000, 8);
  testing::WriteFile(dir / "in.txt", text);
  ASSERT_TRUE(testing::Shell("gzip -9 -N -c " + (dir / "in.txt").string() + " > " + (dir / "in.gz").string()));
  for (const CodecLibraries& libraries : {CodecLibraries{}, kBuiltin}) {
    EXPECT_TRUE(DecodeAll(testing::ReadFile(dir / "in.gz"), nullptr, 1 << 16, false, libraries) == text);
  }
}

// A second Close must be harmless, and a read afterwards must throw, since a returned 0 would pass
// for the end of the data.
TEST(GzipDecoder, ClosedStreamsRefuseReads) {
  for (const CodecLibraries& libraries : {CodecLibraries{}, kBuiltin}) {
    auto choice = GzipDecoder::Open(std::make_unique<MemoryInputStream>(Member("abc")), libraries);
    choice.stream->Close();
    choice.stream->Close();
    std::byte b[4];
    EXPECT_THROW(choice.stream->Read(b), ObjectDisposedError);
  }
}

}  // namespace
}  // namespace tarnik::core
