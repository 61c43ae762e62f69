// Gives every decoder failure one shape: an InvalidDataError whose message
// starts with the format's name ("bzip2: ..."), so a user learns which
// decoder refused the data whatever the decoder's own failure kind was.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/text/byte_stream.h"

namespace tarnik::core {

class DecodeFailureStream final : public InputStream {
 public:
  DecodeFailureStream(std::unique_ptr<InputStream> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

  // Whether a failure is about the data: an end-of-stream error and errors
  // that are not I/O, access, cancellation, memory or invalid-data errors
  // (those are not about the data or already carry their own text).
  static bool IsDecodeFailure(const std::exception& error);
  // Raises InvalidDataError "<name>: <message>" with the current exception
  // nested inside; call from a catch block.
  [[noreturn]] static void ThrowWrapped(const std::string& name, const std::exception& error);

 private:
  std::unique_ptr<InputStream> inner_;
  std::string name_;
};

}  // namespace tarnik::core
