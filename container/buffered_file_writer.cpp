/*
 * Collects small writes in a fixed buffer and writes them to a regular file at explicit offsets.
 * Seek, SetLength and Close flush first, so buffered bytes land where they were meant to.
 */
#include "container/buffered_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor {

BufferedFileWriter::BufferedFileWriter(const std::string& path, Mode mode, size_t buffer_size)
    : path_(path), buffer_(std::make_unique_for_overwrite<std::byte[]>(buffer_size)), capacity_(buffer_size) {
  // Non-blocking mode keeps the open from hanging on a pipe without a reader; it is cleared once
  // the file has proved to be a regular one. A symbolic link as the last path component is
  // refused.
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  if (mode == Mode::CreateNew) flags |= O_CREAT | O_EXCL;
  file_ = PosixFile::Open(path, flags, 0666);
  if (!file_.IsOpen()) ThrowForErrno(errno, "cannot open for writing", path);
  struct stat st {};
  if (!file_.Stat(st) || !S_ISREG(st.st_mode)) {
    file_.Close();
    throw IoError("not a regular file: " + path);
  }
  file_.ClearNonBlocking();
}

BufferedFileWriter::BufferedFileWriter(PosixFile file, const std::string& path, size_t buffer_size)
    : path_(path),
      file_(std::move(file)),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(buffer_size)),
      capacity_(buffer_size) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the file is closed: " + path);
}

// Nothing is flushed here: bytes still buffered are lost unless Flush or Close ran before.
BufferedFileWriter::~BufferedFileWriter() = default;

void BufferedFileWriter::Flush() {
  if (!file_.IsOpen()) throw ObjectDisposedError("the file is closed: " + path_);
  if (used_ == 0) return;
  file_.WriteAt(position_, buffer_.get(), used_, path_);
  // Moves on only after the write succeeded, so a failed flush keeps its bytes and their offset.
  position_ += static_cast<int64_t>(used_);
  used_ = 0;
}

void BufferedFileWriter::Seek(int64_t position) {
  if (position == Position()) return;
  Flush();
  position_ = position;
}

void BufferedFileWriter::Write(std::span<const std::byte> bytes) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the file is closed: " + path_);
  // With a capacity of 4'096 and 4'000 used, 96 bytes still fit and 97 flush first. Input as large
  // as the whole buffer skips it.
  if (bytes.size() > capacity_ - used_) {
    Flush();
    if (bytes.size() >= capacity_) {
      file_.WriteAt(position_, bytes.data(), bytes.size(), path_);
      position_ += static_cast<int64_t>(bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BufferedFileWriter::SetLength(int64_t length) {
  // Flushing after the cut could make the file longer again.
  Flush();
  if (::ftruncate(file_.Fd(), length) != 0) ThrowForErrno(errno, "cannot set the length of", path_);
}

void BufferedFileWriter::Close() {
  if (!file_.IsOpen()) return;
  // A failed flush still closes the file. The guard is dismissed before the regular close, whose
  // own error has to be reported.
  ScopeGuard close_on_failure([this]() noexcept { file_.Close(); });
  Flush();
  close_on_failure.Dismiss();
  if (file_.Close() != 0) ThrowForErrno(errno, "cannot write", path_);
}

}  // namespace tarnik::qor
