/*
 * Wraps the descriptor calls so that a signal does not surface as a failure. The full reads and
 * writes pass a lambda making one system call to ReadLoop or WriteRepeated, which add up the
 * counts and keep the first real errno; ReadAt, WriteAll and WriteAt turn that errno into an
 * exception. Opening, closing and handing over the descriptor belong to PosixFile, whose
 * non-throwing opens leave the reason in errno.
 */
#include "runtime/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/errno_error.h"
#include "runtime/errors.h"

namespace tarnik {

namespace {

// Repeats `read_some(done)` (one read of what is left, the count or -1) until
// `size` bytes are in, the end is met or a read fails (`error` then holds
// its errno); an interrupted read is repeated. Returns the bytes read.
template <typename ReadSome>
size_t ReadLoop(size_t size, int& error, ReadSome&& read_some) noexcept {
  // Set before anything else: callers pass an uninitialised int and test it afterwards, even when
  // size is 0 and no read is made.
  error = 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read_some(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t FileHandle::ReadFullAt(int64_t offset, void* buffer, size_t size, int& error) const noexcept {
  return ReadLoop(size, error, [&](size_t done) {
    // Buffer and offset advance together: after 30 bytes of a read at offset 100, the next call
    // reads at 130 into buffer + 30.
    return ::pread(fd_, static_cast<char*>(buffer) + done, size - done, offset + static_cast<int64_t>(done));
  });
}

size_t FileHandle::ReadAt(int64_t offset, void* buffer, size_t size, std::string_view name) const {
  int error;
  size_t done = ReadFullAt(offset, buffer, size, error);
  if (error != 0) ThrowForErrno(error, "cannot read", name);
  return done;
}

bool FileHandle::TryReadExactly(int64_t offset, void* buffer, size_t size) const noexcept {
  if (fd_ < 0 || offset < 0) return false;
  int error;
  // An early end and a failed read both leave a short count, so comparing with size covers the two
  // and error need not be looked at.
  return ReadFullAt(offset, buffer, size, error) == size;
}

ssize_t FileHandle::ReadSomeAt(int64_t offset, void* buffer, size_t size) const noexcept {
  ssize_t n;
  do {
    n = ::pread(fd_, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t FileHandle::ReadSomeAt(int64_t offset, void* buffer, size_t size, const CancellationToken& cancel) const {
  for (;;) {
    // The token is looked at only between calls: a read that is already blocked notices a
    // cancellation once a signal interrupts it and the loop comes round.
    cancel.ThrowIfCancelled();
    ssize_t n = ::pread(fd_, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t FileHandle::ReadSome(void* buffer, size_t size) const noexcept {
  ssize_t n;
  do {
    n = ::read(fd_, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

size_t FileHandle::ReadFull(void* buffer, size_t size, int& error) const noexcept {
  return ReadLoop(size, error,
                  [&](size_t done) { return ::read(fd_, static_cast<char*>(buffer) + done, size - done); });
}

namespace {

// Repeats `write_some(done)` (one write of what is left, the count or -1)
// until everything is written or a write fails; a write that takes nothing
// fails with EIO.
template <typename WriteSome>
size_t WriteRepeated(size_t size, int& error, WriteSome write_some) noexcept {
  error = 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write_some(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      // A zero count sets no errno, and trying again could loop forever, so the stop gets a reason
      // of its own.
      error = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t FileHandle::WriteFull(const void* data, size_t size, int& error) const noexcept {
  return WriteRepeated(size, error, [&](size_t done) {
    return ::write(fd_, static_cast<const char*>(data) + done, size - done);
  });
}

size_t FileHandle::WriteFullAt(int64_t offset, const void* data, size_t size, int& error) const noexcept {
  return WriteRepeated(size, error, [&](size_t done) {
    return ::pwrite(fd_, static_cast<const char*>(data) + done, size - done, offset + static_cast<int64_t>(done));
  });
}

void FileHandle::WriteAll(const void* data, size_t size, std::string_view name) const {
  int error;
  // The count can be ignored, since it falls short of size only when error is set.
  WriteFull(data, size, error);
  if (error != 0) ThrowForErrno(error, "cannot write", name);
}

void FileHandle::WriteAt(int64_t offset, const void* data, size_t size, std::string_view name) const {
  int error;
  WriteFullAt(offset, data, size, error);
  if (error != 0) ThrowForErrno(error, "cannot write", name);
}

bool FileHandle::Stat(struct stat& st) const noexcept { return ::fstat(fd_, &st) == 0; }

int64_t FileHandle::LengthOrNegative() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// F_SETFL replaces the status flags as a whole, so the present ones are read first and only
// O_NONBLOCK is taken out.
void FileHandle::ClearNonBlocking() const noexcept { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK); }

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

PosixFile PosixFile::Open(const std::string& path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return PosixFile(fd);
}

PosixFile PosixFile::OpenAt(const FileHandle& folder, const std::string& name, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::openat(folder.Fd(), name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return PosixFile(fd);
}

PosixFile PosixFile::TryOpenRead(const std::string& path, int extra_flags) noexcept {
  // Non-blocking, so that a named pipe without a writer (or a device) is
  // refused at once instead of hanging the open.
  PosixFile file = Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
  if (!file.IsOpen()) return file;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the answer holds for the very
  // file that will be read even if the path is renamed meanwhile.
  if (!file.Stat(st) || !S_ISREG(st.st_mode)) {
    file.Close();
    // Set after Close, which may change errno itself; OpenRead picks its message by this value.
    errno = EINVAL;
    return file;
  }
  if (!(extra_flags & O_NONBLOCK)) file.ClearNonBlocking();
  return file;
}

PosixFile PosixFile::OpenRead(const std::string& path, int extra_flags) {
  PosixFile file = TryOpenRead(path, extra_flags);
  if (!file.IsOpen()) {
    if (errno == EINVAL) throw IoError("not a regular file: " + path);
    ThrowForErrno(errno, "cannot open", path);
  }
  return file;
}

PosixFile FileHandle::Duplicate() const noexcept {
  // The copy is close-on-exec too, which a plain dup would not give; 0 asks for the lowest free
  // number.
  return PosixFile(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
}

int PosixFile::Close() noexcept {
  int result = fd_ >= 0 ? ::close(fd_) : 0;
  // Forgotten whatever close reported: the number may already belong to another file, so a second
  // close could hit that one. It also makes a repeated Close, or the destructor after it, do
  // nothing.
  fd_ = -1;
  return result;
}

}  // namespace tarnik
