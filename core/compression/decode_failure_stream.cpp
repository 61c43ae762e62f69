/*
 * Wraps a decoder's stream so that failures about the data come out as InvalidDataError under the
 * format's name, while others pass through unchanged.
 */
#include "core/compression/decode_failure_stream.h"

#include <new>

#include "runtime/errors.h"

namespace tarnik::core {

bool DecodeFailureStream::IsDecodeFailure(const std::exception& error) {
  // Tested before the exclusions, so an end-of-stream error counts as a decode failure even if it
  // also matches a type listed there.
  if (dynamic_cast<const EndOfStreamError*>(&error)) return true;
  if (dynamic_cast<const CancelledError*>(&error) || dynamic_cast<const std::bad_alloc*>(&error) ||
      dynamic_cast<const IoError*>(&error) || dynamic_cast<const InvalidDataError*>(&error) ||
      dynamic_cast<const ObjectDisposedError*>(&error))
    return false;
  return true;
}

void DecodeFailureStream::ThrowWrapped(const std::string& name, const std::exception& error) {
  std::throw_with_nested(InvalidDataError(name + ": " + error.what()));
}

size_t DecodeFailureStream::Read(std::span<std::byte> destination) {
  if (!inner_) throw ObjectDisposedError("Cannot access a disposed object: DecodeFailureStream");
  try {
    return inner_->Read(destination);
  } catch (const std::exception& error) {
    if (!IsDecodeFailure(error)) throw;
    ThrowWrapped(name_, error);
  }
}

void DecodeFailureStream::Close() {
  // If the inner Close throws, inner_ stays set and a later Close tries again.
  if (inner_) inner_->Close();
  inner_.reset();
}

}  // namespace tarnik::core
