/*
 * Decodes bzip2 data from an inner stream through the function table it was created with. Read
 * refills one pooled buffer, lets the library write straight into the destination and returns with
 * the first output it gets. At each end mark the library is restarted on the bytes left over.
 * Close ends the library state and drops strm_, whose absence makes a later Read throw.
 */
#include "core/compression/system_bzip2_stream.h"

#include <climits>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kBzip2InputBuffer = 1 << 20;
}  // namespace

std::unique_ptr<SystemBzip2Stream> SystemBzip2Stream::TryCreate(std::unique_ptr<InputStream>& stream) {
  const Bzip2Api* api = NativeCompression::SystemBzip2();
  if (!api) return nullptr;
  return Create(*api, stream);
}

std::unique_ptr<SystemBzip2Stream> SystemBzip2Stream::Create(const Bzip2Api& api,
                                                             std::unique_ptr<InputStream>& stream) {
  // Held on the heap because libbz2 keeps a pointer back to this struct and rejects it at another
  // address; moving the unique_ptr leaves the struct in place.
  auto strm = std::make_unique<bz_stream>();
  *strm = bz_stream{};
  if (api.DecompressInit(strm.get(), 0, 0) != BZ_OK) return nullptr;
  return std::unique_ptr<SystemBzip2Stream>(new SystemBzip2Stream(api, std::move(strm), std::move(stream)));
}

SystemBzip2Stream::SystemBzip2Stream(const Bzip2Api& api, std::unique_ptr<bz_stream> strm,
                                     std::unique_ptr<InputStream> inner)
    : api_(api), strm_(std::move(strm)), inner_(std::move(inner)), buffer_(BufferPool::Shared().Rent(kBzip2InputBuffer)) {}

SystemBzip2Stream::~SystemBzip2Stream() {
  if (strm_) api_.DecompressEnd(strm_.get());
}

void SystemBzip2Stream::Close() {
  if (!strm_) return;
  api_.DecompressEnd(strm_.get());
  strm_.reset();
  buffer_.Return();
  if (inner_) inner_->Close();
  inner_.reset();
}

size_t SystemBzip2Stream::Read(std::span<std::byte> destination) {
  if (!strm_) throw ObjectDisposedError("Cannot access a disposed object: SystemBzip2Stream");
  if (destination.empty() || finished_) return 0;
  // avail_out is an unsigned int, so a larger destination is filled only in part and the caller
  // reads again.
  const unsigned n = static_cast<unsigned>(std::min<size_t>(destination.size(), UINT_MAX));
  for (;;) {
    if (strm_->avail_in == 0 && !input_ended_) {
      size_t got = inner_->Read(std::span<std::byte>(buffer_.data(), kBzip2InputBuffer));
      if (got == 0) {
        input_ended_ = true;
      } else {
        strm_->next_in = buffer_.chars();
        strm_->avail_in = static_cast<unsigned>(got);
      }
    }
    if (strm_->avail_in == 0 && input_ended_) {
      if (inside_stream_) throw InvalidDataError("bzip2: the data ended before its end mark (the file may be cut short)");
      finished_ = true;
      return 0;
    }
    strm_->next_out = reinterpret_cast<char*>(destination.data());
    strm_->avail_out = n;
    // Set before the call and cleared only at an end mark, so input that runs out in between
    // counts as cut short, while empty input ends normally.
    inside_stream_ = true;
    int r = api_.Decompress(strm_.get());
    size_t produced = n - strm_->avail_out;
    if (r == BZ_STREAM_END) {
      // Another bzip2 stream may follow; the library must start afresh for it.
      inside_stream_ = false;
      // The reset below wipes the struct, so the unread input is kept aside: if 1000 bytes were
      // read and the end mark came after 700, the next stream starts with the remaining 300.
      char* next_in = strm_->next_in;
      unsigned avail_in = strm_->avail_in;
      api_.DecompressEnd(strm_.get());
      *strm_ = bz_stream{};
      if (api_.DecompressInit(strm_.get(), 0, 0) != BZ_OK) {
        strm_.reset();
        throw InvalidDataError("bzip2: could not restart");
      }
      strm_->next_in = next_in;
      strm_->avail_in = avail_in;
    } else if (r != BZ_OK) {
      throw InvalidDataError("bzip2: could not read the data (error " + std::to_string(r) + ")");
    }
    if (produced > 0) return produced;
  }
}

}  // namespace tarnik::core
