/*
 * Decodes gzip data of one or more members, through the system library when it is allowed and
 * present, else through the built-in inflate. The built-in stream's Read is a state machine that
 * goes from header to body to trailer and back to header until the input ends between members. All
 * three stages consume from one buffer through strm_'s next_in and avail_in, and Refill alone
 * reads the inner stream. zlib sees only the raw deflate body; headers, checksums and lengths are
 * handled here.
 */
#include "core/compression/gzip_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <climits>
#include <cstring>
#include <string>

#include "core/compression/crc32.h"
#include "core/compression/native_compression.h"
#include "core/compression/system_zlib_stream.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/posix_file.h"

namespace tarnik::core {

namespace {
constexpr size_t kGzipInputBuffer = 1 << 20;
constexpr const char* kCutShort = "the gzip data ended before its trailer (the file may be cut short)";

[[noreturn]] void Fail(const std::string& detail) { throw InvalidDataError("could not read as gzip: " + detail); }

// Size of the member header at the front of `data`, 0 when more bytes are
// needed to know. Raises for bytes that are not a gzip header.
size_t HeaderSize(const uint8_t* data, size_t size) {
  // Each byte is checked as soon as it is present, so wrong data is refused before the ten fixed
  // bytes have arrived.
  if (size >= 1 && data[0] != 0x1F) Fail("incorrect header check");
  if (size >= 2 && data[1] != 0x8B) Fail("incorrect header check");
  if (size >= 3 && data[2] != 8) Fail("unknown compression method");
  if (size >= 4 && (data[3] & 0xE0) != 0) Fail("unknown header flags set");
  if (size < 10) return 0;
  const uint8_t flags = data[3];
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (size < pos + 2) return 0;
    // The length is little-endian: bytes 05 01 mean 261, so pos becomes 10 + 2 + 261 = 273. That
    // may lie beyond size, which the later checks turn into a request for more bytes.
    pos += 2 + (data[pos] | (size_t{data[pos + 1]} << 8));
  }
  for (uint8_t zero_terminated : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT
    if (!(flags & zero_terminated)) continue;
    // Without this test, size - pos would wrap around when the extra field runs past the data.
    if (pos >= size) return 0;
    const void* nul = std::memchr(data + pos, 0, size - pos);
    if (!nul) return 0;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1;
  }
  if (flags & 0x02) pos += 2;  // FHCRC
  return pos <= size ? pos : 0;
}
}  // namespace

GzipDecoderChoice GzipDecoder::Open(std::unique_ptr<InputStream> stream, const CodecLibraries& libraries) {
  if (libraries.SystemZlib) {
    // The fallback below moves the same stream, so it relies on TryCreate leaving it in place when
    // it returns null.
    if (auto system = SystemZlibStream::TryCreate(stream)) return {std::move(system), true};
  }
  return {std::make_unique<BuiltinGzipStream>(std::move(stream)), false};
}

GzipDecoderChoice GzipDecoder::Open(std::unique_ptr<InputStream> stream, IsalGzipStream::Reopen reopen,
                                     const CodecLibraries& libraries) {
  if (reopen && libraries.SystemZlib) {
    if (const ZlibApi* zlib = NativeCompression::SystemZlib())
      return {std::make_unique<IsalGzipStream>(std::move(stream), *zlib, std::move(reopen)), true};
  }
  return Open(std::move(stream), libraries);
}

IsalGzipStream::Reopen GzipDecoder::ReopenFile(std::string path) {
  // The path is captured by value, so the callable may outlive the caller's string. The offset
  // counts from the start of the file.
  return [path = std::move(path)](int64_t offset) -> std::unique_ptr<InputStream> {
    PosixFile reopened = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (reopened.IsOpen() && ::lseek(reopened.Fd(), offset, SEEK_SET) == offset)
      return std::make_unique<FileInputStream>(reopened.Release(), path);
    reopened.Close();
    // Where seeking fails (or to raise the open's own error), the bytes
    // before `offset` are read and dropped in large pieces.
    auto file = std::make_unique<FileInputStream>(path);
    PooledBuffer scratch = BufferPool::Shared().Rent(kGzipInputBuffer);
    int64_t left = offset;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(scratch.size())));
      const size_t got = file->Read({scratch.data(), want});
      // A file shorter than the offset yields a stream already at its end, not an error here.
      if (got == 0) break;
      left -= static_cast<int64_t>(got);
    }
    return file;
  };
}

BuiltinGzipStream::BuiltinGzipStream(std::unique_ptr<InputStream> inner)
    : strm_(std::make_unique<z_stream>()), inner_(std::move(inner)), buffer_(BufferPool::Shared().Rent(kGzipInputBuffer)) {
  *strm_ = z_stream{};
  const ZlibApi& api = NativeCompression::BuiltinZlib();
  // Negative window bits select raw deflate with a 32 KiB window, so zlib neither expects a gzip
  // header nor checks a trailer.
  if (api.InflateInit2(strm_.get(), -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
    throw std::bad_alloc();
  strm_->next_in = buffer_.bytes();
}

BuiltinGzipStream::~BuiltinGzipStream() {
  if (strm_) NativeCompression::BuiltinZlib().InflateEnd(strm_.get());
}

void BuiltinGzipStream::Close() {
  // strm_ doubles as the open flag: it is cleared before the inner stream closes, so InflateEnd
  // runs once and a second Close returns here.
  if (!strm_) return;
  NativeCompression::BuiltinZlib().InflateEnd(strm_.get());
  strm_.reset();
  buffer_.Return();
  if (inner_) inner_->Close();
  inner_.reset();
}

// Moves unconsumed input to the front and appends what the inner stream
// gives; false when nothing more came.
bool BuiltinGzipStream::Refill() {
  if (input_ended_) return false;
  uint8_t* base = buffer_.bytes();
  if (strm_->avail_in > 0 && strm_->next_in != base) std::memmove(base, strm_->next_in, strm_->avail_in);
  strm_->next_in = base;
  size_t room = kGzipInputBuffer - strm_->avail_in;
  // Read refills only when the buffer is empty, so only ParseHeader can arrive here with it full.
  // A header must therefore fit in the 1 MiB buffer.
  if (room == 0) Fail("the member header is too long");
  size_t n = inner_->Read(std::span<std::byte>(buffer_.data() + strm_->avail_in, room));
  if (n == 0) {
    input_ended_ = true;
    return false;
  }
  strm_->avail_in += static_cast<uInt>(n);
  return true;
}

// Consumes one member header; false at a clean end of input (no byte of a
// new member present).
bool BuiltinGzipStream::ParseHeader() {
  for (;;) {
    // Nothing is consumed until the whole header is present, so each pass parses again from the
    // member's first byte, wherever Refill moved it.
    size_t size = HeaderSize(strm_->next_in, strm_->avail_in);
    if (size > 0) {
      strm_->next_in += size;
      strm_->avail_in -= static_cast<uInt>(size);
      return true;
    }
    if (!Refill()) {
      // No bytes left means the previous member was the last. Wholly empty input also ends here
      // and reads as empty data.
      if (strm_->avail_in == 0) return false;
      throw InvalidDataError(kCutShort);
    }
  }
}

size_t BuiltinGzipStream::Read(std::span<std::byte> destination) {
  if (!strm_) throw ObjectDisposedError("Cannot access a disposed object: BuiltinGzipStream");
  if (destination.empty()) return 0;
  const ZlibApi& api = NativeCompression::BuiltinZlib();
  // zlib counts output in uInt, so a larger destination is filled only in part per call.
  const uInt n = static_cast<uInt>(std::min<size_t>(destination.size(), UINT_MAX));
  for (;;) {
    switch (state_) {
      case State::Finished:
        return 0;
      case State::Header:
        if (!ParseHeader()) {
          state_ = State::Finished;
          return 0;
        }
        if (api.InflateReset(strm_.get()) != Z_OK) Fail("reset failed");
        // Crc32::Update does no complementing, so the register starts at all ones and is inverted
        // when compared with the trailer.
        member_crc_ = 0xFFFFFFFFu;
        member_size_ = 0;
        state_ = State::Body;
        break;
      case State::Body: {
        // The result is ignored because inflate may still hold output after the input has ended; a
        // cut body shows below as Z_BUF_ERROR with nothing left to feed it.
        if (strm_->avail_in == 0) Refill();
        strm_->next_out = reinterpret_cast<Bytef*>(destination.data());
        strm_->avail_out = n;
        int r = api.Inflate(strm_.get(), Z_NO_FLUSH);
        size_t produced = n - strm_->avail_out;
        member_crc_ = Crc32::Update(member_crc_, destination.first(produced));
        // Wraps modulo 2^32 like the trailer's length field: a 5 GiB member counts as 1073741824.
        member_size_ += static_cast<uint32_t>(produced);
        if (r == Z_STREAM_END) {
          state_ = State::Trailer;
          trailer_left_ = 8;
        } else if (r == Z_BUF_ERROR && strm_->avail_in == 0 && input_ended_) {
          throw InvalidDataError(kCutShort);
        } else if (r == Z_MEM_ERROR) {
          throw std::bad_alloc();
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
          Fail(strm_->msg ? std::string(strm_->msg) : "inflate error " + std::to_string(r));
        }
        // The last bytes of a member are returned before its trailer is checked, so a caller
        // learns of a bad checksum only by reading on until 0 or an error.
        if (produced > 0) return produced;
        break;
      }
      case State::Trailer: {
        if (strm_->avail_in == 0 && !Refill()) throw InvalidDataError(kCutShort);
        uInt take = std::min<uInt>(strm_->avail_in, static_cast<uInt>(trailer_left_));
        // The trailer may straddle refills: with 3 bytes available they go to trailer_[0..2],
        // trailer_left_ drops to 5, and the next pass continues at trailer_ + 3.
        std::memcpy(trailer_ + (8 - trailer_left_), strm_->next_in, take);
        strm_->next_in += take;
        strm_->avail_in -= take;
        trailer_left_ -= static_cast<int>(take);
        if (trailer_left_ == 0) {
          // Every member's trailer, with zlib's words: a damaged member in
          // the middle must not pass because the last one is sound.
          if (le::U32(trailer_) != ~member_crc_) Fail("incorrect data check");
          if (le::U32(trailer_ + 4) != member_size_) Fail("incorrect length check");
          state_ = State::Header;
        }
        break;
      }
    }
  }
}

}  // namespace tarnik::core
