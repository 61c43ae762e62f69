/*
 * Writes bytes in full to a descriptor and turns a broken pipe into OutputClosedError, while
 * StreamBuffer passes iostream output straight on without a buffer of its own.
 */
#include "cli/descriptor_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnik::qor::cli {

void DescriptorStream::Write(std::span<const std::byte> bytes) {
  if (closed_) throw OutputClosedError();
  int error;
  out_.WriteFull(bytes.data(), bytes.size(), error);
  if (error == EPIPE) {
    // Set before throwing, so later writes raise at once without touching the descriptor.
    closed_ = true;
    throw OutputClosedError();
  }
  if (error != 0) throw IoError(std::string("cannot write the output: ") + std::strerror(error));
}

StreamBuffer::int_type StreamBuffer::overflow(int_type c) {
  // An eof argument carries no character, so success is reported with nothing written.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  out_.Write(std::string_view(&ch, 1));
  return c;
}

std::streamsize StreamBuffer::xsputn(const char* data, std::streamsize size) {
  out_.Write(std::string_view(data, static_cast<size_t>(size)));
  return size;
}

int StreamBuffer::sync() {
  out_.Flush();
  return 0;
}

}  // namespace tarnik::qor::cli
