/*
 * Inflates gzip data from an inner stream into the caller's buffer, going on from one member to
 * the next. Read asks Refill for input when zlib has used up the last piece, and loops until it
 * has output or the end is certain. At a member's end it either finishes or resets the inflater
 * for the next member. Close releases the library state and the inner stream, after which Read
 * throws.
 */
#include "core/compression/system_zlib_stream.h"

#include <climits>
#include <new>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kZlibInputBuffer = 1 << 20;
// The version text handed to the library's version check; any zlib 1.x
// with this z_stream layout accepts it.
constexpr const char* kZlibVersion = "1.2.12";

[[noreturn]] void Fail(const z_stream& strm, int r) {
  // zlib leaves msg null for some errors, so the number stands in for the text.
  std::string detail = strm.msg ? std::string(strm.msg) : "inflate error " + std::to_string(r);
  throw InvalidDataError("could not read as gzip: " + detail);
}
}  // namespace

std::unique_ptr<SystemZlibStream> SystemZlibStream::TryCreate(std::unique_ptr<InputStream>& stream) {
  const ZlibApi* api = NativeCompression::SystemZlib();
  if (!api) return nullptr;
  return Create(*api, stream);
}

std::unique_ptr<SystemZlibStream> SystemZlibStream::Create(const ZlibApi& api, std::unique_ptr<InputStream>& stream) {
  // zlib's state points back to this struct, so it must stay at one address; moving the unique_ptr
  // does not move the struct.
  auto strm = std::make_unique<z_stream>();
  *strm = z_stream{};
  // A failure returns before `stream` is moved from, so the caller keeps it.
  if (api.InflateInit2(strm.get(), 31, kZlibVersion, static_cast<int>(sizeof(z_stream))) != Z_OK) return nullptr;
  return std::unique_ptr<SystemZlibStream>(new SystemZlibStream(api, std::move(strm), std::move(stream)));
}

SystemZlibStream::SystemZlibStream(const ZlibApi& api, std::unique_ptr<z_stream> strm,
                                   std::unique_ptr<InputStream> inner)
    : api_(api), strm_(std::move(strm)), inner_(std::move(inner)), buffer_(BufferPool::Shared().Rent(kZlibInputBuffer)) {}

SystemZlibStream::~SystemZlibStream() {
  if (strm_) api_.InflateEnd(strm_.get());
}

void SystemZlibStream::Close() {
  if (!strm_) return;
  api_.InflateEnd(strm_.get());
  strm_.reset();
  buffer_.Return();
  if (inner_) inner_->Close();
  inner_.reset();
}

// Call this with avail_in at 0, or unread input is lost. A read of 0 bytes sets input_ended_ for
// good, and the inner stream is not read again.
bool SystemZlibStream::Refill() {
  size_t n = inner_->Read(std::span<std::byte>(buffer_.data(), kZlibInputBuffer));
  if (n == 0) {
    input_ended_ = true;
    return false;
  }
  strm_->next_in = buffer_.bytes();
  strm_->avail_in = static_cast<uInt>(n);
  return true;
}

size_t SystemZlibStream::Read(std::span<std::byte> destination) {
  if (!strm_) throw ObjectDisposedError("Cannot access a disposed object: SystemZlibStream");
  if (destination.empty() || finished_) return 0;
  // avail_out is a uInt, so a larger destination is filled up to UINT_MAX bytes and the caller
  // gets a short read.
  const uInt n = static_cast<uInt>(std::min<size_t>(destination.size(), UINT_MAX));
  for (;;) {
    if (strm_->avail_in == 0 && !input_ended_) Refill();
    strm_->next_out = reinterpret_cast<Bytef*>(destination.data());
    strm_->avail_out = n;
    int r = api_.Inflate(strm_.get(), Z_NO_FLUSH);
    size_t produced = n - strm_->avail_out;
    // InflateReset leaves next_in and avail_in alone, so decoding goes on at the byte after the
    // trailer. It also zeroes total_in, which therefore counts the current member's bytes in the
    // check for a clean end below.
    if (r == Z_STREAM_END) {
      // End of one member: the input either ends here or holds another one.
      if (strm_->avail_in == 0 && (input_ended_ || !Refill())) {
        finished_ = true;
      } else if (api_.InflateReset(strm_.get()) != Z_OK) {
        throw InvalidDataError("could not read as gzip: reset failed");
      }
    } else if (r == Z_BUF_ERROR && strm_->avail_in == 0 && input_ended_) {
      // Nothing of a new member consumed means a clean end (an empty file).
      if (strm_->total_in != 0)
        throw InvalidDataError("the gzip data ended before its trailer (the file may be cut short)");
      finished_ = true;
    } else if (r == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      Fail(*strm_, r);
    }
    // A pass can consume input, such as a header, without producing output. Returning 0 then would
    // look like the end of the data, so the loop goes on.
    if (produced > 0) return produced;
    if (finished_) return 0;
  }
}

}  // namespace tarnik::core
