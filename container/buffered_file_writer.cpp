#include "container/buffered_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text/byte_source.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor {

BufferedFileWriter::BufferedFileWriter(const std::string& path, Mode mode, size_t buffer_size)
    : path_(path), buffer_(std::make_unique_for_overwrite<std::byte[]>(buffer_size)), capacity_(buffer_size) {
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  if (mode == Mode::CreateNew) flags |= O_CREAT | O_EXCL;
  do {
    fd_ = ::open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) ThrowForErrno(errno, "cannot open for writing", path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw IoError("not a regular file: " + path);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

BufferedFileWriter::BufferedFileWriter(PosixFile file, const std::string& path, size_t buffer_size)
    : path_(path),
      fd_(file.Release()),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(buffer_size)),
      capacity_(buffer_size) {
  if (fd_ < 0) throw ObjectDisposedError("the file is closed: " + path);
}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void BufferedFileWriter::WriteAt(int64_t position, const std::byte* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, data + done, size - done, position + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno, "cannot write", path_);
    }
    done += static_cast<size_t>(n);
  }
}

void BufferedFileWriter::Flush() {
  if (fd_ < 0) throw ObjectDisposedError("the file is closed: " + path_);
  if (used_ == 0) return;
  WriteAt(position_, buffer_.get(), used_);
  position_ += static_cast<int64_t>(used_);
  used_ = 0;
}

void BufferedFileWriter::Seek(int64_t position) {
  if (position == Position()) return;
  Flush();
  position_ = position;
}

void BufferedFileWriter::Write(std::span<const std::byte> bytes) {
  if (fd_ < 0) throw ObjectDisposedError("the file is closed: " + path_);
  if (bytes.size() > capacity_ - used_) {
    Flush();
    if (bytes.size() >= capacity_) {
      WriteAt(position_, bytes.data(), bytes.size());
      position_ += static_cast<int64_t>(bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BufferedFileWriter::SetLength(int64_t length) {
  Flush();
  if (::ftruncate(fd_, length) != 0) ThrowForErrno(errno, "cannot set the length of", path_);
}

void BufferedFileWriter::Close() {
  if (fd_ < 0) return;
  ScopeGuard close_on_failure([this]() noexcept {
    ::close(fd_);
    fd_ = -1;
  });
  Flush();
  close_on_failure.Dismiss();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) ThrowForErrno(errno, "cannot write", path_);
}

}  // namespace tarnik::qor
