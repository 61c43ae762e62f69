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
    closed_ = true;
    throw OutputClosedError();
  }
  if (error != 0) throw IoError(std::string("cannot write the output: ") + std::strerror(error));
}

void OutputWriter::Write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    Flush();
    if (bytes.size() >= kBufferSize) {
      inner_.Write(bytes);
      return;
    }
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void OutputWriter::WriteLine(std::string_view text) {
  Write(text);
  Write(std::string_view("\n"));
}

void OutputWriter::Flush() {
  if (!buffer_.empty()) {
    // Emptied first: a failed write (a closed pipe) must not be retried by
    // the flush that closing the writer does on the way out.
    std::string pending;
    pending.swap(buffer_);
    buffer_.reserve(kBufferSize);
    inner_.Write(std::string_view(pending));
  }
  inner_.Flush();
}

StreamBuffer::int_type StreamBuffer::overflow(int_type c) {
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
