// The one way zkt reads and writes a file descriptor: opens that a signal
// cannot break, positional and sequential reads and writes that repeat short
// and interrupted calls, and a descriptor owned by one object.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"

namespace tarnik {

class PosixFile;

// The reads and writes of an open descriptor that someone else owns
// (standard output, a caller's file); PosixFile adds the ownership. Every
// call is one system call in the common case: a call is repeated only when a
// signal interrupted it or it did part of the work.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Positional reads leave the file position alone, so any number of
  // threads may read one descriptor at once.

  // Up to `size` bytes at `offset`, repeating short reads: fewer only at the
  // end of the file or when a read fails. `error` is 0, or the errno of the
  // failure.
  size_t ReadFullAt(int64_t offset, void* buffer, size_t size, int& error) const noexcept;
  // The same, raising "cannot read: <name> (<reason>)" on a failure.
  size_t ReadAt(int64_t offset, void* buffer, size_t size, std::string_view name) const;
  // Exactly `size` bytes; false when the file ends first, a read fails, the
  // offset is negative or nothing is open.
  bool TryReadExactly(int64_t offset, void* buffer, size_t size) const noexcept;
  // One read at `offset` (a short count is not the end): the count, 0 at
  // the end, -1 with errno set.
  ssize_t ReadSomeAt(int64_t offset, void* buffer, size_t size) const noexcept;
  // The same for a wait the run may end: `cancel` is checked before the
  // read and again before a read a signal interrupted (CancelledError).
  ssize_t ReadSomeAt(int64_t offset, void* buffer, size_t size, const CancellationToken& cancel) const;

  // Sequential reads, at the file position and moving it.

  // One read: the count, 0 at the end, -1 with errno set.
  ssize_t ReadSome(void* buffer, size_t size) const noexcept;
  // Up to `size` bytes, repeating short reads as ReadFullAt does.
  size_t ReadFull(void* buffer, size_t size, int& error) const noexcept;

  // Writes repeat short writes until everything is written or a write
  // fails. A write that takes nothing fails with EIO.

  // The count written (less than `size` only on a failure); `error` is 0 or
  // the errno of the failure.
  size_t WriteFull(const void* data, size_t size, int& error) const noexcept;
  size_t WriteFullAt(int64_t offset, const void* data, size_t size, int& error) const noexcept;
  // The same, raising "cannot write: <name> (<reason>)" on a failure.
  void WriteAll(const void* data, size_t size, std::string_view name) const;
  void WriteAt(int64_t offset, const void* data, size_t size, std::string_view name) const;

  // fstat; false with errno set.
  bool Stat(struct stat& st) const noexcept;
  // Current length of a regular file; -1 when it cannot be read or the
  // descriptor is not a regular file.
  int64_t LengthOrNegative() const noexcept;
  // Reads and writes wait again: a file opened without waiting (O_NONBLOCK,
  // so that a named pipe or a device could not hold the open) behaves
  // plainly from here on.
  void ClearNonBlocking() const noexcept;
  // Another descriptor of the same open file: reads through it see exactly
  // what this one sees, whatever its path names by now. An invalid file when
  // nothing is open or the duplicate fails.
  PosixFile Duplicate() const noexcept;

 protected:
  int fd_ = -1;
};

// A file descriptor owned by one object: closed when it goes.
class PosixFile : public FileHandle {
 public:
  PosixFile() = default;
  explicit PosixFile(int fd) : FileHandle(fd) {}
  PosixFile(PosixFile&& other) noexcept : FileHandle(other.Release()) {}
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() { Close(); }

  // open(2) with exactly the flags given, repeated while a signal interrupts
  // it; an invalid file on failure, with errno telling why.
  static PosixFile Open(const std::string& path, int flags, mode_t mode = 0) noexcept;
  // openat(2) likewise, `name` taken in the folder open at `folder`.
  static PosixFile OpenAt(const FileHandle& folder, const std::string& name, int flags, mode_t mode = 0) noexcept;
  // Opens a regular file for reading, read-only with `extra_flags` added,
  // without waiting on what is no regular file (a named pipe, a device):
  // that is refused at once with IoError "not a regular file: <path>";
  // other failures raise "cannot open: <path> (<reason>)". The descriptor
  // waits as usual unless `extra_flags` holds O_NONBLOCK.
  static PosixFile OpenRead(const std::string& path, int extra_flags = 0);
  // The same without raising: an invalid file, with errno telling why
  // (EINVAL for an entry that is not a regular file).
  static PosixFile TryOpenRead(const std::string& path, int extra_flags = 0) noexcept;

  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Returns what closing reported (0 when nothing was open); a failed close
  // can be the first sign that written data did not reach the disk.
  int Close() noexcept;
};

}  // namespace tarnik
