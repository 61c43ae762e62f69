/*
 * Decodes LZ4 frames pulled from an inner stream, one pooled input buffer at a time. Read refills
 * the buffer once it is used up, offers the library what is left in it and returns as soon as some
 * output appears, so a read may fill less than the destination. Close frees the context, and a
 * null context is what later calls test for.
 */
#include "core/compression/lz4_frame_stream.h"

#include <lz4frame.h>

#include <new>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kLz4InputBuffer = 1 << 20;
}  // namespace

Lz4FrameStream::Lz4FrameStream(std::unique_ptr<InputStream> inner)
    : inner_(std::move(inner)), buffer_(BufferPool::Shared().Rent(kLz4InputBuffer)) {
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) throw std::bad_alloc();
}

Lz4FrameStream::~Lz4FrameStream() {
  if (dctx_) LZ4F_freeDecompressionContext(dctx_);
}

void Lz4FrameStream::Close() {
  if (!dctx_) return;
  LZ4F_freeDecompressionContext(dctx_);
  dctx_ = nullptr;
  buffer_.Return();
  if (inner_) inner_->Close();
  inner_.reset();
}

size_t Lz4FrameStream::Read(std::span<std::byte> destination) {
  if (!dctx_) throw ObjectDisposedError("Cannot access a disposed object: Lz4FrameStream");
  if (destination.empty() || finished_) return 0;
  for (;;) {
    if (pos_ == size_ && !input_ended_) {
      pos_ = 0;
      size_ = inner_->Read(std::span<std::byte>(buffer_.data(), kLz4InputBuffer));
      if (size_ == 0) input_ended_ = true;
    }
    size_t out_size = destination.size();
    size_t in_size = size_ - pos_;
    // Both sizes go in as limits and come back as amounts used: with 1000 bytes left and 400
    // consumed, pos_ moves on by 400 and the next pass offers 600.
    size_t r = LZ4F_decompress(dctx_, destination.data(), &out_size, buffer_.data() + pos_, &in_size, nullptr);
    if (LZ4F_isError(r)) throw InvalidDataError(std::string("lz4: could not read the data (") + LZ4F_getErrorName(r) + ")");
    // The hint is never 0 between frames when no input is offered, so the
    // frame state is judged from what was consumed.
    if (in_size > 0) in_frame_ = true;
    if (r == 0) in_frame_ = false;
    pos_ += in_size;
    // Output goes out before the end check, so a cut file can yield decoded bytes first and fail
    // on a later call.
    if (out_size > 0) return out_size;
    if (pos_ == size_ && input_ended_) {
      if (in_frame_) throw InvalidDataError("lz4: the data ended before its end mark (the file may be cut short)");
      finished_ = true;
      return 0;
    }
  }
}

}  // namespace tarnik::core
