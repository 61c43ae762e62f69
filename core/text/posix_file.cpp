/*
 * Owns one descriptor, moved but not copied, and reads through pread at explicit offsets, so reads
 * do not depend on a shared file position. An fd_ of -1 means nothing is open; Close and Release
 * both leave it that way.
 */
#include "core/text/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text/byte_source.h"
#include "runtime/errors.h"

namespace tarnik::core {

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  // On a self-move, Close would close the very descriptor that is to be kept.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

PosixFile PosixFile::OpenRead(const std::string& path) { return PosixFile(OpenForRead(path)); }

PosixFile PosixFile::TryOpenRead(const std::string& path) noexcept {
  int fd = OpenRegularFile(path);
  return PosixFile(fd >= 0 ? fd : -1);
}

PosixFile PosixFile::Duplicate() const noexcept {
  return PosixFile(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
}

int PosixFile::Close() noexcept {
  int result = fd_ >= 0 ? ::close(fd_) : 0;
  // Cleared even when close fails, so the destructor cannot close a number that another open has
  // since been given.
  fd_ = -1;
  return result;
}

int64_t PosixFile::LengthOrNegative() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

size_t PosixFile::ReadAt(int64_t offset, void* buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    // After a short read of 4,096 out of 10,000 bytes, the next call asks for 5,904 at offset +
    // 4,096.
    ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno, "cannot read", "container");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool PosixFile::TryReadExactly(int64_t offset, void* buffer, size_t size) const noexcept {
  if (fd_ < 0 || offset < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Unlike in ReadAt, the end of the file is a failure here, and the buffer may already be
    // partly filled.
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tarnik::core
