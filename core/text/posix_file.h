// A file descriptor owned by one object, and the exact positional reads the
// container readers are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnik::core {

class PosixFile {
 public:
  PosixFile() = default;
  explicit PosixFile(int fd) : fd_(fd) {}
  PosixFile(PosixFile&& other) noexcept : fd_(other.Release()) {}
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() { Close(); }

  // Opens an existing regular file for reading; IoError / AccessDeniedError.
  static PosixFile OpenRead(const std::string& path);
  // Nothing (an invalid file) instead of an error, also for an entry that
  // is not a regular file.
  static PosixFile TryOpenRead(const std::string& path) noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Another descriptor of the same open file: reads through it see exactly
  // what this one sees, whatever its path names by now. An invalid file when
  // nothing is open or the duplicate fails.
  PosixFile Duplicate() const noexcept;
  // Returns what closing reported (0 when nothing was open); a failed close
  // can be the first sign that written data did not reach the disk.
  int Close() noexcept;

  // Current length of a regular file; -1 when it cannot be read or the
  // descriptor is not a regular file.
  int64_t LengthOrNegative() const noexcept;
  // Reads up to `size` bytes at `offset`, repeating short reads; returns the
  // count (less only at the end of the file). Raises IoError on a read error.
  size_t ReadAt(int64_t offset, void* buffer, size_t size) const;
  // Reads exactly `size` bytes; false when the file ends first or a read fails.
  bool TryReadExactly(int64_t offset, void* buffer, size_t size) const noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tarnik::core
