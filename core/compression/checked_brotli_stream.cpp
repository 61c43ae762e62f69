/*
 * Pulls compressed bytes from an inner stream into a fixed buffer and runs the brotli decoder over
 * them until a read has output to return. `start_` and `end_` bound the bytes not yet decoded, and
 * `state_` doubles as the open flag: Close clears it and Read refuses to work without it. The end
 * of the input and the end of the brotli stream are tracked separately, which is how a cut-short
 * stream is told from a complete one.
 */
#include "core/compression/checked_brotli_stream.h"

#include <brotli/decode.h>

#include <cstring>
#include <new>

#include "runtime/errors.h"

namespace tarnik::core {

CheckedBrotliStream::CheckedBrotliStream(std::unique_ptr<InputStream> inner)
    : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
      inner_(std::move(inner)),
      buffer_(std::make_unique<std::byte[]>(kInputBuffer)) {
  if (!state_) throw std::bad_alloc();
}

CheckedBrotliStream::~CheckedBrotliStream() {
  if (state_) BrotliDecoderDestroyInstance(state_);
}

void CheckedBrotliStream::Close() {
  if (!state_) return;
  BrotliDecoderDestroyInstance(state_);
  state_ = nullptr;
  buffer_.reset();
  if (inner_) inner_->Close();
  inner_.reset();
}

// A brotli stream is self-terminating, so anything after its end mark is not
// part of it; dropping it silently would lose data.
void CheckedBrotliStream::RefuseTrailingData() {
  bool more = start_ < end_;
  if (!more && !input_ended_) {
    end_ = inner_->Read(std::span<std::byte>(buffer_.get(), kInputBuffer));
    start_ = 0;
    if (end_ == 0) input_ended_ = true;
    more = end_ > 0;
  }
  if (more) throw InvalidDataError("brotli: there is data after the end mark of the stream");
}

size_t CheckedBrotliStream::Read(std::span<std::byte> destination) {
  if (!state_) throw ObjectDisposedError("Cannot access a disposed object: CheckedBrotliStream");
  // An empty destination leaves before the loop, where no output would be taken for a need for
  // more input.
  if (finished_ || destination.empty()) return 0;
  for (;;) {
    size_t available_in = end_ - start_;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(buffer_.get()) + start_;
    size_t available_out = destination.size();
    uint8_t* next_out = reinterpret_cast<uint8_t*>(destination.data());
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state_, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder leaves the unread count in `available_in`: with `end_` at 1000 and 200 left,
    // `start_` becomes 800.
    start_ = end_ - available_in;
    size_t written = destination.size() - available_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      finished_ = true;
      RefuseTrailingData();
      return written;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) throw InvalidDataError("brotli: the data is not valid brotli");
    // Output is handed over before any check for missing input, so data decoded ahead of a cut is
    // still returned and the error comes with a later call.
    if (written > 0) return written;
    if (input_ended_) throw InvalidDataError("brotli: the stream ended before its end mark (cut short)");
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (start_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // The decoder takes every input byte it is offered, so the buffer is
    // never full here; were it, an empty read would look like the end.
    if (end_ == kInputBuffer) throw InvalidDataError("brotli: the data is not valid brotli");
    size_t got = inner_->Read(std::span<std::byte>(buffer_.get() + end_, kInputBuffer - end_));
    // The end of input is not an error yet: the loop gives the decoder one more run, and only if
    // that yields nothing is the stream reported as cut short.
    if (got == 0) input_ended_ = true;
    end_ += got;
  }
}

}  // namespace tarnik::core
