// A writer over another stream for output made in small pieces (a line at a
// time): collects small writes in a 64 KiB buffer and passes large ones
// straight through, so the stream below sees few, large writes. Closing it
// flushes and leaves the stream below open.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/text/byte_stream.h"

namespace tarnik::core {

class OutputWriter final : public OutputStream {
 public:
  static constexpr size_t kBufferSize = 65536;

  explicit OutputWriter(OutputStream& inner) : inner_(inner) { buffer_.reserve(kBufferSize); }
  // Writes nothing: what is still collected is dropped.
  ~OutputWriter() override = default;

  void Write(std::span<const std::byte> bytes) override;
  using OutputStream::Write;
  // text + "\n".
  void WriteLine(std::string_view text);
  // Writes what is collected, then flushes the stream below. The buffer is
  // emptied before the write: a write that failed (a closed pipe) is not
  // tried again by a later flush.
  void Flush() override;
  // Flushes; the stream below stays open.
  void Close() override { Flush(); }
  OutputStream& Inner() { return inner_; }

 private:
  OutputStream& inner_;
  std::string buffer_;
};

}  // namespace tarnik::core
