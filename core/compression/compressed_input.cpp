/*
 * Decides whether a file is plain text, a compressed text that can be read, or something to refuse
 * with a reason. Probe looks at the magic first and at the name second, then decodes at most the
 * first 512 bytes to see what is inside. Damage further into the data is thus not found here; for
 * gzip, ReadTrailer and VerifyGzipOutput compare the finished output with the trailer. Problems
 * with the file itself travel as IoError up to Probe, which turns them into a refusal.
 */
#include "core/compression/compressed_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/text/byte_stream.h"
#include "core/compression/gzip_decoder.h"
#include "core/text/text_probe.h"
#include "runtime/ascii.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/posix_file.h"

namespace tarnik::core {

namespace {

// Must stay above 261, or IsTarHeader could never find its mark.
constexpr size_t kJudgedHead = 512;

// The names .gz, .tgz and .zip are left out because Probe handles them separately.
// NameLooksCompressed adds them back, but callers of CompressedExtensions don't get them.
constexpr std::string_view kCompressedExtensions[] = {".bz2", ".bzip2", ".xz", ".lzma", ".zst",
                                                      ".zstd", ".lz4",  ".br", ".tbz2", ".txz"};

bool HasCompressedExtension(std::string_view path) {
  for (auto ext : kCompressedExtensions)
    if (EndsWithIgnoreAsciiCase(path, ext)) return true;
  return false;
}

// Opens a regular file for the probe without blocking on FIFOs; anything
// else (a folder, a pipe, a device) cannot be probed and is an IoError.
PosixFile OpenRegular(const std::string& path, struct stat& st) {
  // O_NONBLOCK lets the open return at once on a pipe without a writer. The type is then checked
  // on the open descriptor and not on the path, so the file checked is the file read. `st` also
  // goes back to the caller, where ProbeGzip needs the size.
  PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!file.IsOpen()) ThrowFileError(errno, path);
  if (!file.Stat(st)) ThrowFileError(errno, path);
  if (!S_ISREG(st.st_mode)) throw IoError("not a regular file: " + path);
  // Regular files never block; clear the flag so later reads behave plainly.
  file.ClearNonBlocking();
  return file;
}

// A single read, which may return fewer bytes than asked for, and 0 at the end of the file;
// callers must compare the count.
size_t ReadOnce(int fd, std::byte* destination, size_t size, const std::string& path) {
  const ssize_t n = FileHandle(fd).ReadSome(destination, size);
  if (n < 0) ThrowFileError(errno, path);
  return static_cast<size_t>(n);
}

// The mark takes up bytes 257 to 261, so at least 262 bytes are needed; a shorter head counts as
// not tar.
bool IsTarHeader(std::span<const std::byte> head) {
  return head.size() > 261 && std::memcmp(head.data() + 257, "ustar", 5) == 0;
}

// Fewer bytes than the buffer holds means the stream ended. The result points into `buffer`, which
// must therefore outlive it.
std::span<const std::byte> ReadHead(InputStream& decoder, std::array<std::byte, kJudgedHead>& buffer) {
  size_t got = ReadAtLeast(decoder, buffer, buffer.size());
  return {buffer.data(), got};
}

CompressedProbe Refused(CompressedReject reject) { return {CompressedKind::None, reject}; }

CompressedProbe ProbeStream(const std::string& path, CompressedKind kind, const CodecLibraries& libraries) {
  // Declared outside the try block because `head` points into it and is still used after the
  // decoder is gone.
  std::array<std::byte, kJudgedHead> buffer;
  std::span<const std::byte> head;
  try {
    auto decoder = CompressedFormats::Open(path, kind, libraries);
    head = ReadHead(*decoder, buffer);
  } catch (const InvalidDataError&) {
    return Refused(CompressedReject::Corrupt);
  } catch (const EndOfStreamError&) {
    return Refused(CompressedReject::Corrupt);
  }
  // The checks run from the specific to the general, since compressed or tar data could also pass
  // for binary and would then get the vaguer reason. The path is left empty so that only magic
  // counts: with its own name, the text inside "notes.br" would be taken for brotli again.
  if (CompressedFormats::Sniff(head, "") != CompressedKind::None) return Refused(CompressedReject::NestedCompression);
  if (IsTarHeader(head)) return Refused(CompressedReject::TarArchive);
  if (TextProbe::LooksBinary(head)) return Refused(CompressedReject::NotText);
  return {kind, CompressedReject::None};
}

CompressedProbe ProbeGzip(const std::string& path, const CodecLibraries& libraries) {
  if ((path.size() >= 7 && EndsWithIgnoreAsciiCase(path, ".tar.gz")) || (path.size() >= 4 && EndsWithIgnoreAsciiCase(path, ".tgz")))
    return Refused(CompressedReject::TarArchive);
  struct stat st;
  PosixFile opened = OpenRegular(path, st);
  const int fd = opened.Fd();
  // Ownership of the descriptor moves to the stream, while `fd` stays a plain number for the
  // direct reads below. It is valid only as long as `file` lives, so it must not be used once the
  // stream has been handed to the decoder.
  auto file = std::make_unique<FileInputStream>(opened.Release(), path);
  std::array<std::byte, 2> magic;
  if (ReadOnce(fd, magic.data(), magic.size(), path) != 2 || magic[0] != std::byte{0x1F} || magic[1] != std::byte{0x8B})
    return Refused(CompressedReject::NotGzip);
  // A 10-byte header and an 8-byte trailer at the least.
  if (st.st_size < 18) return Refused(CompressedReject::Corrupt);
  // The magic was read through the same descriptor, so without going back the decoder would start
  // at the third byte.
  if (::lseek(fd, 0, SEEK_SET) != 0) ThrowFileError(errno, path);
  std::array<std::byte, kJudgedHead> buffer;
  std::span<const std::byte> head;
  try {
    auto decoder = GzipDecoder::Open(std::move(file), libraries).stream;
    head = ReadHead(*decoder, buffer);
  } catch (const InvalidDataError&) {
    return Refused(CompressedReject::Corrupt);
  }
  // Only gzip inside gzip is named here; other compressed content goes on to the tar and binary
  // checks.
  if (head.size() >= 2 && head[0] == std::byte{0x1F} && head[1] == std::byte{0x8B})
    return Refused(CompressedReject::NestedGzip);
  if (IsTarHeader(head)) return Refused(CompressedReject::TarArchive);
  if (TextProbe::LooksBinary(head)) return Refused(CompressedReject::NotText);
  return {CompressedKind::Gzip, CompressedReject::None};
}

// Judges a zip by its first four bytes only; the archive's content isn't looked at.
CompressedProbe ProbeZip(const std::string& path) {
  struct stat st;
  FileInputStream file(OpenRegular(path, st).Release(), path);
  std::array<std::byte, 4> magic;
  size_t got = file.Read(magic);
  if (got == 4 && CompressedFormats::Sniff(magic, "") == CompressedKind::Zip) return {CompressedKind::Zip, CompressedReject::None};
  return Refused(CompressedReject::NotZip);
}

}  // namespace

// There is no default case, so compilers can warn when a new kind is missing. Values outside the
// enum reach the "?" at the end. Unlike CompressedFormats::Name, None has a name of its own here.
std::string_view ToString(CompressedKind kind) {
  switch (kind) {
    case CompressedKind::None: return "None";
    case CompressedKind::Gzip: return "Gzip";
    case CompressedKind::Zip: return "Zip";
    case CompressedKind::Bzip2: return "Bzip2";
    case CompressedKind::Xz: return "Xz";
    case CompressedKind::Lzma: return "Lzma";
    case CompressedKind::Zstd: return "Zstd";
    case CompressedKind::Lz4: return "Lz4";
    case CompressedKind::Brotli: return "Brotli";
  }
  return "?";
}

std::string_view ToString(CompressedReject reject) {
  switch (reject) {
    case CompressedReject::None: return "None";
    case CompressedReject::NotGzip: return "NotGzip";
    case CompressedReject::NotZip: return "NotZip";
    case CompressedReject::TarArchive: return "TarArchive";
    case CompressedReject::NestedGzip: return "NestedGzip";
    case CompressedReject::NotText: return "NotText";
    case CompressedReject::WrongFormat: return "WrongFormat";
    case CompressedReject::NestedCompression: return "NestedCompression";
    case CompressedReject::Corrupt: return "Corrupt";
    case CompressedReject::Unreadable: return "Unreadable";
  }
  return "?";
}

std::string CompressedProbe::ToString() const {
  // The core:: prefix is needed because this member function hides the free functions of the same
  // name.
  return "CompressedProbe { Kind = " + std::string(core::ToString(Kind)) +
         ", Reject = " + std::string(core::ToString(Reject)) +
         ", IsCompressed = " + (IsCompressed() ? "True" : "False") +
         ", IsRejected = " + (IsRejected() ? "True" : "False") + " }";
}

std::span<const std::string_view> CompressedInput::CompressedExtensions() { return kCompressedExtensions; }

bool CompressedInput::NameLooksCompressed(std::string_view path) {
  return EndsWithIgnoreAsciiCase(path, ".tgz") || EndsWithIgnoreAsciiCase(path, ".gz") || EndsWithIgnoreAsciiCase(path, ".zip") ||
         HasCompressedExtension(path);
}

std::optional<CompressedProbe> CompressedInput::PlainFromHead(std::string_view path, std::span<const std::byte> head) {
  // An empty result means undecided, so the caller has to run Probe. A plain answer needs both
  // signs to agree: no compressed name and no known magic.
  if (NameLooksCompressed(path) || CompressedFormats::Sniff(head, path) != CompressedKind::None) return std::nullopt;
  return CompressedProbe{};
}

CompressedProbe CompressedInput::Probe(const std::string& path, const CodecLibraries& libraries) {
  // Refused by name before the file is opened, so even a missing .tgz is reported as a tar
  // archive.
  if (path.size() >= 4 && EndsWithIgnoreAsciiCase(path, ".tgz")) return Refused(CompressedReject::TarArchive);
  try {
    std::optional<CompressedKind> kind = CompressedFormats::TrySniff(path);
    if (!kind) {
      // A plain name is left to the caller's own open, which reports the
      // problem in its words; a compressed name cannot be judged unread.
      return NameLooksCompressed(path) ? Refused(CompressedReject::Unreadable) : CompressedProbe{};
    }
    // For these six kinds the content decides: xz data named "notes.txt" is probed as xz. Gzip and
    // zip magic fall to the default, and the name decides from there on.
    switch (*kind) {
      case CompressedKind::Bzip2:
      case CompressedKind::Xz:
      case CompressedKind::Lzma:
      case CompressedKind::Zstd:
      case CompressedKind::Lz4:
      case CompressedKind::Brotli:
        return ProbeStream(path, *kind, libraries);
      default:
        break;
    }
    if (EndsWithIgnoreAsciiCase(path, ".gz")) return ProbeGzip(path, libraries);
    if (EndsWithIgnoreAsciiCase(path, ".zip")) return ProbeZip(path);
    // Reached when the name promises a format the content doesn't have, such as text in "notes.xz"
    // or an empty "a.br".
    if (HasCompressedExtension(path)) return Refused(CompressedReject::WrongFormat);
    return {};
  } catch (const IoError&) {
    // Also covers a file that disappears between the sniff and the second open by one of the
    // probes.
    return Refused(CompressedReject::Unreadable);
  }
}

// Doesn't throw when the file can't be opened, isn't regular or is shorter than 8 bytes; the
// trailer then keeps its default state. The last 8 bytes hold the CRC-32 first and the size
// second, both with the lowest byte first.
GzipTrailer CompressedInput::ReadTrailer(const std::string& path) {
  const PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!file.IsOpen()) return {};
  GzipTrailer trailer;
  struct stat st;
  std::array<uint8_t, 8> tail;
  if (file.Stat(st) && S_ISREG(st.st_mode) && st.st_size >= 8 &&
      file.TryReadExactly(st.st_size - 8, tail.data(), tail.size())) {
    trailer = {true, le::U32(tail.data()), le::U32(tail.data() + 4)};
  }
  return trailer;
}

void CompressedInput::VerifyGzipOutput(const GzipTrailer& trailer, int64_t written, uint32_t crc,
                                       const SuffixCrc& suffix_crc) {
  // The trailer stores the size modulo 2^32, so the count must be cut down the same way: 5 GiB
  // written compares as 1 GiB.
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(written));
  if (low == trailer.Size && crc == trailer.Crc) return;
  // Several members: the last 8 bytes describe only the last member, so its
  // share of the output (the last Size bytes) must match. An empty last
  // member has Size 0 and the CRC-32 of nothing, which is 0.
  if (suffix_crc && low != trailer.Size && written >= static_cast<int64_t>(trailer.Size)) {
    uint32_t last = trailer.Size == 0 ? 0u : suffix_crc(trailer.Size);
    if (last == trailer.Crc) return;
  }
  throw InvalidDataError(
      "could not read the gzip to the end: the trailer does not match the decompressed data (written=" +
      std::to_string(written) + ", isize=" + std::to_string(trailer.Size) + ")");
}

}  // namespace tarnik::core
