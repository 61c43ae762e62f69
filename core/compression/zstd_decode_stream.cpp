/*
 * Decodes zstd data pulled from an inner stream, one buffer at a time. Read refills the buffer
 * when it is used up, offers the rest to zstd and returns as soon as some output exists. The
 * decoder context doubles as the open flag: Close clears it, and Read refuses to run without it.
 */
#include "core/compression/zstd_decode_stream.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kZstdInputBuffer = 1 << 20;
}  // namespace

ZstdDecodeStream::ZstdDecodeStream(std::unique_ptr<InputStream> inner)
    : dctx_(ZSTD_createDCtx()), inner_(std::move(inner)), buffer_(BufferPool::Shared().Rent(kZstdInputBuffer)) {
  if (!dctx_) throw std::bad_alloc();
}

ZstdDecodeStream::~ZstdDecodeStream() { ZSTD_freeDCtx(dctx_); }

void ZstdDecodeStream::Close() {
  if (!dctx_) return;
  ZSTD_freeDCtx(dctx_);
  dctx_ = nullptr;
  buffer_.Return();
  if (inner_) inner_->Close();
  inner_.reset();
}

// May return fewer bytes than asked for; 0 means an empty destination or the end of the data.
// Input without a single byte decodes to nothing and is no error.
size_t ZstdDecodeStream::Read(std::span<std::byte> destination) {
  if (!dctx_) throw ObjectDisposedError("Cannot access a disposed object: ZstdDecodeStream");
  if (destination.empty() || finished_) return 0;
  for (;;) {
    if (pos_ == size_ && !input_ended_) {
      pos_ = 0;
      size_ = inner_->Read(std::span<std::byte>(buffer_.data(), kZstdInputBuffer));
      if (size_ == 0) input_ended_ = true;
    }
    ZSTD_inBuffer in{buffer_.data(), size_, pos_};
    ZSTD_outBuffer out{destination.data(), destination.size(), 0};
    size_t r = ZSTD_decompressStream(dctx_, &out, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      throw InvalidDataError(std::string("zstd: could not read the data (") + ZSTD_getErrorName(r) + ")");
    }
    // The hint is never 0 between frames when no input is offered, so the
    // frame state is judged from what was consumed.
    if (in.pos > pos_) in_frame_ = true;
    // Comes after the line above, because one call can both consume a frame's last bytes and
    // complete it.
    if (r == 0) in_frame_ = false;
    pos_ = in.pos;
    if (out.pos > 0) return out.pos;
    if (pos_ == size_ && input_ended_) {
      if (in_frame_) throw InvalidDataError("zstd: the data ended before its end mark (the file may be cut short)");
      finished_ = true;
      return 0;
    }
  }
}

}  // namespace tarnik::core
