// Fuzzes the fast gzip road (ISA-L with zlib as judge) against the system
// zlib alone: whatever the input, the fast road must give zlib's output and
// zlib's failure text. It decodes as it does for a file, from a source that
// can be opened again at a member's start, in pieces of varied size so that
// headers and trailers straddle its refills.
//
// Input: one flag byte, then the gzip bytes. Flag bits 0-2 pick how many
// bytes each read of the source hands out, bits 3-4 how many bytes of output
// each read of a decoder asks for.
#include "core/compression/compression_test_support.h"
#include "core/compression/compressed_writers.h"
#include "core/compression/isal_gzip_stream.h"
#include "core/compression/native_compression.h"
#include "core/compression/system_zlib_stream.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

// A decode may legitimately expand a lot; both roads stop here.
constexpr size_t kMostOutput = size_t{16} << 20;

struct Outcome {
  std::string output;
  std::string error;
};

Outcome Drain(core::InputStream& stream, size_t chunk) {
  Outcome o;
  std::vector<std::byte> buffer(chunk);
  try {
    while (o.output.size() < kMostOutput) {
      const size_t n = stream.Read(buffer);
      if (n == 0) break;
      if (n > buffer.size()) Fault("a read returned more than it was asked for");
      o.output.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  } catch (const InvalidDataError& e) {
    o.error = e.what();
  }
  return o;
}

std::string Gzip(std::string_view text) {
  core::StringOutputStream out;
  auto writer = core::CompressedWriters::Create(out, core::CompressedKind::Gzip, true, 1);
  writer->Write(text);
  writer->Close();
  return out.Contents();
}

std::string Hex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

}  // namespace

Seeds FuzzSeeds() {
  namespace t = core::testing;
  const std::string text = t::SampleText(30'000, 11);
  const std::string one = Gzip(text);
  const std::string empty = Gzip("");
  // Empty members with an empty name: a final dynamic block whose code
  // gives the end-of-block symbol one bit (zlib takes it) or two bits (an
  // incomplete code, which zlib refuses), then a zero trailer.
  const std::string header = Hex("1f8b0808000000000003") + std::string(1, '\0');
  const std::string dynamic_empty = header + Hex("05c0810800000000207feb03") + std::string(8, '\0');
  const std::string incomplete_empty = header + Hex("0580810800000080fcad0f") + std::string(8, '\0');
  auto flag = [](int f) { return std::string(1, static_cast<char>(f)); };
  return {{"one", flag(0) + one},
          {"members", flag(1) + Gzip("first\n") + one + Gzip("last\n")},
          {"empty-members", flag(2) + empty + one + empty},
          {"dynamic-empty", flag(3) + Gzip("a\n") + dynamic_empty + Gzip("b\n")},
          {"incomplete-empty", flag(6) + Gzip("a\n") + incomplete_empty + Gzip("b\n")},
          {"named", flag(4) + Hex("1f8b08180000000000037a2e6c6f670061206e6f746500") + one.substr(10)},
          {"trailing", flag(5) + one + "garbage"}};
}

void FuzzOne(uint8_t flags, std::string_view bytes) {
  static constexpr size_t kPieces[] = {size_t{1} << 20, 65536, 4093, 333, 64, 9, 2, 1};
  static constexpr size_t kChunks[] = {65536, 4093, 257, 1 << 20};
  const size_t piece = kPieces[flags & 7];
  const size_t chunk = kChunks[(flags >> 3) & 3];
  const core::ZlibApi* zlib = core::NativeCompression::SystemZlib();
  if (zlib == nullptr) Fault("no system zlib to judge with");

  std::unique_ptr<core::InputStream> whole = std::make_unique<core::MemoryInputStream>(std::string(bytes));
  auto judge = core::SystemZlibStream::Create(*zlib, whole);
  if (!judge) Fault("zlib did not start");
  const Outcome expected = Drain(*judge, chunk);

  auto reopen = [bytes](int64_t offset) -> std::unique_ptr<core::InputStream> {
    if (offset < 0 || static_cast<size_t>(offset) > bytes.size()) Fault("reopened outside the input");
    return std::make_unique<core::MemoryInputStream>(std::string(bytes.substr(static_cast<size_t>(offset))));
  };
  core::IsalGzipStream fast(std::make_unique<core::testing::TrickleStream>(std::string(bytes), piece), *zlib, reopen);
  const Outcome got = Drain(fast, chunk);
  fast.Close();

  const size_t common = std::min(got.output.size(), expected.output.size());
  if (got.output.compare(0, common, expected.output, 0, common) != 0) Fault("the output differs from zlib's");
  // Both stopped at the cap: the rest is not compared.
  if (got.output.size() >= kMostOutput && expected.output.size() >= kMostOutput) return;
  if (got.error != expected.error) {
    Fault("failure \"" + got.error + "\" where zlib gives \"" + expected.error + "\" (handed over: " +
          (fast.HandedToZlib() ? "yes" : "no") + ")");
  }
  // Before a failure each decoder gives out what it had in its own pieces;
  // what both gave agrees (above), and without a failure all of it does.
  if (expected.error.empty() && got.output.size() != expected.output.size()) {
    Fault(std::to_string(got.output.size()) + " bytes out where zlib gives " + std::to_string(expected.output.size()));
  }
}

}  // namespace tarnik::fuzz
