#include "core/compression/encoder_stream.h"

#include <algorithm>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core {

EncoderStream::EncoderStream(OutputTarget target, size_t buffer_size, CancellationToken cancel)
    : target_(std::move(target)), buffer_(BufferPool::Shared().Rent(buffer_size)), cancel_(std::move(cancel)) {}

void EncoderStream::Write(std::span<const std::byte> bytes) {
  if (state_ == State::Closed) throw ObjectDisposedError("Cannot access a disposed object: " + std::string(Name()));
  if (state_ == State::Failed) std::rethrow_exception(failure_);
  try {
    while (!bytes.empty()) {
      Checkpoint();
      const size_t slice = std::min(bytes.size(), kSlice);
      Encode(bytes.first(slice));
      bytes = bytes.subspan(slice);
    }
  } catch (...) {
    // The library may hold pointers into `bytes`, which the caller frees
    // after this: its state goes now, never to be finished.
    Free();
    failure_ = std::current_exception();
    state_ = State::Failed;
    throw;
  }
}

void EncoderStream::Emit(size_t n) {
  if (n > 0) target_->Write(std::span<const std::byte>(buffer_.data(), n));
}

void EncoderStream::Close() {
  if (state_ == State::Closed) return;
  if (state_ == State::Failed) {
    state_ = State::Closed;
    Abandon(failure_);
  }
  state_ = State::Closed;
  try {
    // A cancelled run keeps nothing: its data is not worth finishing.
    Checkpoint();
    Finish();
    target_->Flush();
  } catch (...) {
    Abandon(std::current_exception());
  }
  Free();
  buffer_.Return();
  target_.Release();
}

void EncoderStream::Abandon(std::exception_ptr failure) {
  Free();
  buffer_.Return();
  try {
    target_.Release();
  } catch (...) {
    // Closing the target after the data failed adds nothing: the first
    // failure is the one reported.
  }
  std::rethrow_exception(failure);
}

}  // namespace tarnik::core
