// The shape every compressing output stream shares: input goes to the
// library in slices without copying, output leaves in pieces of up to the
// buffer's size, a cancelled run stops between slices and between finishing
// steps, and a stream that failed stays safe to close.
#pragma once

#include <cstddef>
#include <exception>
#include <span>

#include "core/text/byte_stream.h"
#include "runtime/buffer_pool.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

class EncoderStream : public OutputStream {
 public:
  // Input handed to the library per call: small enough that a cancellation
  // is seen soon even at the slowest settings.
  static constexpr size_t kSlice = 1 << 20;

  // A failure of the library, of the target or a cancellation leaves the
  // stream failed: the library state is released at once (it may still
  // point into the caller's bytes), every later Write raises that failure
  // again and Close releases the target and raises it.
  void Write(std::span<const std::byte> bytes) final;
  using OutputStream::Write;
  // Does nothing: the data is complete only after Close.
  void Flush() final {}
  // Finishes the data, flushes the target and releases it. A failed stream
  // raises its failure, a cancelled run CancelledError without finishing;
  // a second Close does nothing.
  void Close() final;

 protected:
  EncoderStream(OutputTarget target, size_t buffer_size, CancellationToken cancel);
  // Derived destructors call Free: the base cannot reach it any more.
  ~EncoderStream() override = default;

  virtual const char* Name() const = 0;
  // Compresses one slice; everything is consumed on return.
  virtual void Encode(std::span<const std::byte> bytes) = 0;
  // Runs the finishing calls, with Checkpoint() between them.
  virtual void Finish() = 0;
  // Releases the library state; a second call does nothing.
  virtual void Free() = 0;

  // Writes the first n bytes of the buffer to the target.
  void Emit(size_t n);
  // Raises CancelledError once the run is cancelled.
  void Checkpoint() const { cancel_.ThrowIfCancelled(); }

  OutputTarget target_;
  PooledBuffer buffer_;

 private:
  enum class State { Open, Failed, Closed };
  // Frees the library state and lets go of the target; the first failure is
  // the one raised.
  [[noreturn]] void Abandon(std::exception_ptr failure);

  CancellationToken cancel_;
  State state_ = State::Open;
  std::exception_ptr failure_;
};

}  // namespace tarnik::core
