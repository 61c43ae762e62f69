// A process's standard output or error as a byte stream. A reader that
// went away (`zkt big.log x | head`) is no failure to report: the write
// raises OutputClosedError, which ends the run quietly.
#pragma once

#include <span>
#include <streambuf>
#include <string_view>

#include "core/text/byte_stream.h"
#include "core/text/output_writer.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"

namespace tarnik::qor::cli {

// The reader of the output closed it; everything after is pointless.
class OutputClosedError : public CancelledError {
 public:
  OutputClosedError() : CancelledError("output closed") {}
};

class DescriptorStream final : public core::OutputStream {
 public:
  // Does not own fd: closing the stream leaves the descriptor open.
  explicit DescriptorStream(int fd) : out_(fd) {}
  void Write(std::span<const std::byte> bytes) override;
  using core::OutputStream::Write;
  // Whether a write found the reader gone.
  bool Closed() const { return closed_; }
  int Fd() const { return out_.Fd(); }

 private:
  FileHandle out_;
  bool closed_ = false;
};

// The run's standard output is written through a core::OutputWriter.
using core::OutputWriter;

// A std::ostream face for a byte stream, for code that reports through
// iostreams (the agent server's start-up messages).
class StreamBuffer final : public std::streambuf {
 public:
  explicit StreamBuffer(core::OutputStream& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  core::OutputStream& out_;
};

}  // namespace tarnik::qor::cli
