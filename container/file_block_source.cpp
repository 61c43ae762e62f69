#include "container/file_block_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text/byte_source.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor {

FileBlockSource::FileBlockSource(const std::string& path) : path_(path) {
  fd_ = core::OpenForRead(path);
  ScopeGuard close_on_failure([this]() noexcept {
    ::close(fd_);
    fd_ = -1;
  });
  struct stat st {};
  if (::fstat(fd_, &st) != 0) ThrowForErrno(errno, "cannot read the length of", path);
  if (S_ISDIR(st.st_mode)) throw IoError("not a file: " + path);
  key_ = SidecarFiles::SourceKeyOf(fd_);
  length_ = key_.Length;
  close_on_failure.Dismiss();
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FileBlockSource::Dispose() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int32_t FileBlockSource::ReadHead(std::span<std::byte> destination) {
  if (fd_ < 0) throw ObjectDisposedError("the block source is closed: " + path_);
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(destination.size()), length_));
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::pread(fd_, destination.data() + done, want - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno, "cannot read", path_);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t FileBlockSource::ReadBlock(int64_t index, int32_t block_size, std::span<std::byte> destination) {
  if (fd_ < 0) throw ObjectDisposedError("the block source is closed: " + path_);
  int64_t start = index * block_size;
  if (index < 0 || start > length_) throw ArgumentOutOfRangeError("index");
  int64_t want = std::min<int64_t>(block_size, length_ - start);
  if (want > static_cast<int64_t>(destination.size())) throw ArgumentError("destination too small", "destination");
  if (start != position_) {
    if (::lseek(fd_, start, SEEK_SET) < 0) ThrowForErrno(errno, "cannot seek", path_);
    position_ = start;
  }
  int64_t done = 0;
  while (done < want) {
    ssize_t n = ::read(fd_, destination.data() + done, static_cast<size_t>(want - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno, "cannot read", path_);
    }
    if (n == 0) {
      position_ += done;
      throw EndOfStreamError();
    }
    done += n;
  }
  position_ += done;
  return static_cast<int32_t>(done);
}

}  // namespace tarnik::qor
