// Fuzzes the compressed-input probe and every decoder, through the system
// libraries and through the built-in fallbacks.
//
// Input: one flag byte, then the compressed bytes. Flag bits 0-3 pick the
// kind (gzip 1, zip 2, bzip2 3, xz 4, lzma 5, zstd 6, lz4 7, brotli 8; others
// only probe); bit 4 switches the system libraries off, so the built-in
// decoders run. The probe always runs, on a file named for the kind.
#include "core/compression/compressed_formats.h"
#include "core/compression/compressed_input.h"
#include "core/compression/compressed_writers.h"
#include "core/compression/compression_test_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

// A decode may legitimately expand a lot. Past its first megabyte an input
// seldom reaches code it has not reached already, and decoding on (up to
// 64 MiB under the sanitizers) held the fuzzer to a few inputs a second.
constexpr size_t kMostOutput = size_t{1} << 20;

core::CompressedKind KindOf(uint8_t flags) {
  const int kind = flags & 15;
  return kind >= 1 && kind <= 8 ? static_cast<core::CompressedKind>(kind) : core::CompressedKind::None;
}

std::string Extension(core::CompressedKind kind) {
  switch (kind) {
    case core::CompressedKind::Gzip: return ".gz";
    case core::CompressedKind::Zip: return ".zip";
    case core::CompressedKind::Bzip2: return ".bz2";
    case core::CompressedKind::Xz: return ".xz";
    case core::CompressedKind::Lzma: return ".lzma";
    case core::CompressedKind::Zstd: return ".zst";
    case core::CompressedKind::Lz4: return ".lz4";
    case core::CompressedKind::Brotli: return ".br";
    default: return ".txt";
  }
}

std::string Compress(core::CompressedKind kind, std::string_view text) {
  core::StringOutputStream out;
  auto writer = core::CompressedWriters::Create(out, kind, true, 1);
  writer->Write(text);
  writer->Close();
  return out.Contents();
}

}  // namespace

Seeds FuzzSeeds() {
  namespace t = core::testing;
  Seeds seeds;
  const std::string text = t::SampleText(20'000, 7);
  const struct {
    core::CompressedKind kind;
    const char* name;
  } kinds[] = {{core::CompressedKind::Gzip, "gzip"},  {core::CompressedKind::Bzip2, "bzip2"},
               {core::CompressedKind::Xz, "xz"},      {core::CompressedKind::Lzma, "lzma"},
               {core::CompressedKind::Zstd, "zstd"},  {core::CompressedKind::Lz4, "lz4"},
               {core::CompressedKind::Brotli, "brotli"}};
  for (const auto& k : kinds) {
    const std::string packed = Compress(k.kind, text);
    const char flag = static_cast<char>(static_cast<int>(k.kind));
    seeds.push_back({k.name, std::string(1, flag) + packed});
    seeds.push_back({std::string(k.name) + "-builtin", std::string(1, static_cast<char>(flag | 16)) + packed});
  }
  seeds.push_back({"gzip-members", "\x11" + Compress(core::CompressedKind::Gzip, "one\n") +
                                       Compress(core::CompressedKind::Gzip, "two\n")});
  return seeds;
}

void FuzzOne(uint8_t flags, std::string_view bytes) {
  const core::CompressedKind kind = KindOf(flags);
  const bool builtin = (flags & 16) != 0;
  const core::CodecLibraries libraries{.System = !builtin, .SystemZlib = !builtin};

  const std::string path = InputFile("input" + Extension(kind), bytes);
  core::CompressedInput::Probe(path, libraries);
  core::CompressedInput::ReadTrailer(path);
  if (kind == core::CompressedKind::None || kind == core::CompressedKind::Zip) return;
  Refusable([&] {
    auto stream = core::CompressedFormats::Open(std::make_unique<core::MemoryInputStream>(std::string(bytes)), kind,
                                                path, 1, libraries);
    std::vector<std::byte> buffer(1 << 16);
    size_t total = 0;
    while (total < kMostOutput) {
      const size_t n = stream->Read(buffer);
      if (n == 0) break;
      if (n > buffer.size()) Fault("a read returned more than it was asked for");
      total += n;
    }
    stream->Close();
  });
}

}  // namespace tarnik::fuzz
