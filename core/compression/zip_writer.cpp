/*
 * Builds a ZIP archive in one forward pass, without seeking back in the target. AddEntry emits a
 * local header and hands out an EntryStream, whose Write passes the bytes through zlib and whose
 * Close ends the deflate data and calls FinishEntry. FinishEntry emits the data descriptor and
 * files the member's record in central_, which the archive's Close turns into the central
 * directory and end records. All output goes through Emit, which advances position_, the source of
 * the offsets the directory stores. Members share one target, so one is finished before the next
 * begins.
 */
#include "core/compression/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <new>

#include "core/compression/crc32.h"
#include "runtime/errors.h"
#include "runtime/scope_guard.h"
#include "runtime/ticks.h"

namespace tarnik::core {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
// Bit 3: sizes and CRC follow the data; bit 11: the name is UTF-8.
constexpr uint16_t kFlags = (1u << 3) | (1u << 11);
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
// Made by Unix, specification 4.5: the external attributes hold Unix modes.
constexpr uint16_t kMadeBy = (3u << 8) | 45;
// The upper 16 bits carry the Unix mode: a regular file (0100000) with permissions 0644.
constexpr uint32_t kRegularFileAttributes = 0100644u << 16;
// A 32-bit field holding exactly this value tells the reader to look in the ZIP64 data, so sizes
// and offsets are compared with >= and the value itself already counts as too large.
constexpr int64_t kMax32 = 0xFFFFFFFF;
constexpr size_t kZipOutputBuffer = 65'536;
// Input handed to zlib per call, so that a cancellation is seen soon.
constexpr size_t kSlice = 1 << 20;

// Collects a record's fields in little-endian order, whatever the host's byte order:
// U32(0x04034b50) appends 50 4B 03 04. U16 keeps the low 16 bits of its argument, so callers bound
// the value first.
class Bytes {
 public:
  void U16(uint32_t v) {
    out_.push_back(static_cast<std::byte>(v & 0xFF));
    out_.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  void Text(std::string_view s) {
    for (char c : s) out_.push_back(static_cast<std::byte>(c));
  }
  std::span<const std::byte> Span() const { return out_; }

 private:
  std::vector<std::byte> out_;
};

// The MS-DOS date and time of a UTC tick count, in local time as archivers
// show it; times before 1980 become 1980-01-01.
void DosTime(int64_t ticks, uint16_t& time, uint16_t& date) {
  if (ticks <= 0) ticks = NowTicks();
  const time_t seconds = static_cast<time_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) {
    time = 0;
    date = (1u << 5) | 1u;
    return;
  }
  // DOS time counts seconds in steps of two: 14:30:10 becomes 14<<11 | 30<<5 | 5 = 29637. The date
  // counts years from 1980 and months from 1, while tm_mon starts at 0: 2024-03-05 becomes 44<<9 |
  // 3<<5 | 5 = 22629.
  time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

}  // namespace

// One member's data: deflates what is written and hands the result to the
// writer; closing it writes the data descriptor.
class ZipWriter::EntryStream final : public OutputStream {
 public:
  EntryStream(ZipWriter& writer, Central central, int level) : writer_(writer), central_(std::move(central)) {
    // Negative window bits make zlib produce raw deflate data without its own header and checksum,
    // as a ZIP member requires.
    if (deflateInit2(&strm_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    live_ = true;
    buffer_ = std::make_unique<std::byte[]>(kZipOutputBuffer);
  }
  ~EntryStream() override { Free(); }

  void Write(std::span<const std::byte> bytes) override {
    if (closed_) throw ObjectDisposedError("Cannot access a closed stream: ZipWriter entry " + central_.name);
    // After a failure the zlib state is gone, so later writes repeat the first error instead of
    // reaching deflate.
    if (failure_) std::rethrow_exception(failure_);
    try {
      crc_ = Crc32::Update(crc_, bytes);
      // The uncompressed size is counted here and the compressed size in Step; both are needed by
      // the descriptor and the directory.
      central_.size += static_cast<int64_t>(bytes.size());
      while (!bytes.empty()) {
        writer_.cancel_.ThrowIfCancelled();
        const size_t slice = std::min<size_t>(bytes.size(), kSlice);
        strm_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));
        strm_.avail_in = static_cast<uInt>(slice);
        // One slice can yield more than one buffer of output, so deflate is called until it has
        // taken the whole slice. Output it still holds back comes out in a later Step, at the
        // latest in Close.
        while (strm_.avail_in > 0)
          if (Step(Z_NO_FLUSH) != Z_OK) throw IoError("zip: could not compress " + central_.name);
        bytes = bytes.subspan(slice);
      }
    } catch (...) {
      // zlib may still point into `bytes`, which the caller frees after
      // this: the member is never finished.
      Free();
      failure_ = std::current_exception();
      throw;
    }
  }
  using OutputStream::Write;

  // A member whose data failed raises that failure, and the archive is
  // left without its directory.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (failure_) std::rethrow_exception(failure_);
    // Covers the exits by exception below. Free may run twice, since live_ guards deflateEnd.
    ScopeGuard free_on_failure([this]() noexcept { Free(); });
    // A cancelled run keeps nothing: its member is not worth finishing.
    writer_.cancel_.ThrowIfCancelled();
    int r;
    while ((r = Step(Z_FINISH)) == Z_OK) writer_.cancel_.ThrowIfCancelled();
    if (r != Z_STREAM_END) throw IoError("zip: could not finish " + central_.name);
    // crc_ is the raw register, started at all ones; the ZIP field wants its complement.
    central_.crc = ~crc_;
    Free();
    writer_.FinishEntry(central_);
    free_on_failure.Dismiss();
  }

 private:
  // Runs deflate once into an empty buffer and emits what it produced, possibly nothing. The
  // result code goes back to the caller, as the expected one depends on the flush mode.
  int Step(int flush) {
    strm_.next_out = reinterpret_cast<Bytef*>(buffer_.get());
    strm_.avail_out = static_cast<uInt>(kZipOutputBuffer);
    const int r = deflate(&strm_, flush);
    const size_t produced = kZipOutputBuffer - strm_.avail_out;
    central_.compressed += static_cast<int64_t>(produced);
    writer_.Emit({buffer_.get(), produced});
    return r;
  }
  void Free() {
    if (live_) deflateEnd(&strm_);
    live_ = false;
    buffer_.reset();
  }

  ZipWriter& writer_;
  Central central_;
  z_stream strm_{};
  bool live_ = false;
  bool closed_ = false;
  std::exception_ptr failure_;
  uint32_t crc_ = 0xFFFFFFFFu;
  std::unique_ptr<std::byte[]> buffer_;
};

ZipWriter::ZipWriter(OutputTarget target, CancellationToken cancel)
    : target_(std::move(target)), cancel_(std::move(cancel)) {
  if (!target_) throw ArgumentError("Value cannot be null. (Parameter 'stream')", "stream");
}

ZipWriter::~ZipWriter() {
  // Destroying a member frees its zlib state and buffer but emits nothing, so no descriptor is
  // written from here.
  current_.reset();
  // Not closing here: an archive abandoned after a failure must not look
  // complete. Only a borrowed target is left alone.
}

void ZipWriter::Emit(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  target_->Write(bytes);
  // Advanced after the write has returned, so bytes of a write that threw are not counted.
  position_ += static_cast<int64_t>(bytes.size());
}

// The arguments are checked before the current member is closed, so a refused name leaves that
// member open for writing. The name limit comes from the 16-bit length field in both headers.
OutputStream& ZipWriter::AddEntry(std::string_view name, Level level, int64_t modified_ticks) {
  if (closed_) throw ObjectDisposedError("Cannot access a closed archive: ZipWriter");
  if (name.empty()) throw ArgumentError("a ZIP entry needs a name", "name");
  if (name.size() > 0xFFFF) throw ArgumentError("a ZIP entry name is limited to 65,535 bytes", "name");
  if (current_) {
    current_->Close();
    current_.reset();
  }
  Central central;
  central.name = std::string(name);
  // Taken after the previous member's descriptor and before this header is emitted, so it points
  // at the header's signature.
  central.offset = position_;
  DosTime(modified_ticks, central.dos_time, central.dos_date);

  Bytes header;
  header.U32(kLocalSignature);
  header.U16(kVersion20);
  header.U16(kFlags);
  header.U16(kDeflate);
  header.U16(central.dos_time);
  header.U16(central.dos_date);
  header.U32(0);  // CRC-32, sizes: in the data descriptor
  header.U32(0);
  header.U32(0);
  header.U16(static_cast<uint32_t>(name.size()));
  header.U16(0);
  header.Text(name);
  Emit(header.Span());
  current_ = std::make_unique<EntryStream>(*this, std::move(central), level == Level::Fastest ? 1 : Z_DEFAULT_COMPRESSION);
  return *current_;
}

void ZipWriter::FinishEntry(const Central& central) {
  Bytes descriptor;
  descriptor.U32(kDescriptorSignature);
  descriptor.U32(central.crc);
  // Both lengths share one width: if either reaches kMax32, both take eight bytes and the
  // descriptor grows from 16 to 24 bytes.
  if (central.compressed >= kMax32 || central.size >= kMax32) {
    descriptor.U64(static_cast<uint64_t>(central.compressed));
    descriptor.U64(static_cast<uint64_t>(central.size));
  } else {
    descriptor.U32(static_cast<uint32_t>(central.compressed));
    descriptor.U32(static_cast<uint32_t>(central.size));
  }
  Emit(descriptor.Span());
  central_.push_back(central);
}

void ZipWriter::WriteCentralDirectory() {
  const int64_t start = position_;
  for (const Central& c : central_) {
    const bool big_size = c.size >= kMax32;
    const bool big_compressed = c.compressed >= kMax32;
    const bool big_offset = c.offset >= kMax32;
    Bytes zip64;
    if (big_size || big_compressed || big_offset) {
      // The extra field lists just the values whose 32-bit fields are saturated, in the fixed
      // order size, compressed size, offset. A member of 5 GiB that deflates to 1 GiB at offset 0
      // stores one value: length 8, or 12 bytes with the id and length.
      uint16_t length = static_cast<uint16_t>(8 * (big_size + big_compressed + big_offset));
      zip64.U16(0x0001);
      zip64.U16(length);
      if (big_size) zip64.U64(static_cast<uint64_t>(c.size));
      if (big_compressed) zip64.U64(static_cast<uint64_t>(c.compressed));
      if (big_offset) zip64.U64(static_cast<uint64_t>(c.offset));
    }
    const bool any64 = big_size || big_compressed || big_offset;
    Bytes record;
    record.U32(kCentralSignature);
    record.U16(kMadeBy);
    record.U16(any64 ? kVersion45 : kVersion20);
    record.U16(kFlags);
    record.U16(kDeflate);
    record.U16(c.dos_time);
    record.U16(c.dos_date);
    record.U32(c.crc);
    record.U32(big_compressed ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(c.compressed));
    record.U32(big_size ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(c.size));
    record.U16(static_cast<uint32_t>(c.name.size()));
    record.U16(static_cast<uint32_t>(zip64.Span().size()));
    record.U16(0);  // comment
    record.U16(0);  // disk
    record.U16(0);  // internal attributes
    record.U32(kRegularFileAttributes);
    record.U32(big_offset ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(c.offset));
    record.Text(c.name);
    Emit(record.Span());
    Emit(zip64.Span());
  }
  // Measured before any end record is emitted, so it covers the directory records alone.
  const int64_t size = position_ - start;
  const int64_t count = static_cast<int64_t>(central_.size());
  const bool need64 = count >= 0xFFFF || size >= kMax32 || start >= kMax32;
  if (need64) {
    const int64_t end64 = position_;
    Bytes record;
    record.U32(kEnd64Signature);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    record.U64(44);
    record.U16(kMadeBy);
    record.U16(kVersion45);
    record.U32(0);
    record.U32(0);
    record.U64(static_cast<uint64_t>(count));
    record.U64(static_cast<uint64_t>(count));
    record.U64(static_cast<uint64_t>(size));
    record.U64(static_cast<uint64_t>(start));
    record.U32(kEnd64LocatorSignature);
    record.U32(0);
    // The locator points back at the ZIP64 end record, so a reader that starts from the end of the
    // archive can find it.
    record.U64(static_cast<uint64_t>(end64));
    record.U32(1);
    Emit(record.Span());
  }
  Bytes end;
  end.U32(kEndSignature);
  end.U16(0);
  end.U16(0);
  // Saturated like the 32-bit fields: 66,000 members are stored as 0xFFFF here, with the real
  // count in the ZIP64 record.
  end.U16(count >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(count));
  end.U16(count >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(count));
  end.U32(size >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(size));
  end.U32(start >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(start));
  end.U16(0);
  Emit(end.Span());
}

void ZipWriter::Close() {
  if (closed_) return;
  // Set before the work, so a call after a failed close returns quietly and does not touch the
  // released target.
  closed_ = true;
  try {
    cancel_.ThrowIfCancelled();
    if (current_) {
      // Must come before the directory, because finishing the member is what adds its record to
      // central_.
      current_->Close();
      current_.reset();
    }
    WriteCentralDirectory();
    target_->Flush();
  } catch (...) {
    target_.Release();
    throw;
  }
  target_.Release();
}

}  // namespace tarnik::core
