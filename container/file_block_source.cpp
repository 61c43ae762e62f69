/*
 * Serves a file as fixed-size blocks through one descriptor that stays open until Dispose. The
 * constructor records the length and source key, and every later read is bounded by that length.
 * ReadBlock uses the descriptor's offset, mirrored in position_ so that consecutive blocks need no
 * seek; ReadHead leaves position_ alone and so relies on ReadAt not moving that offset.
 */
#include "container/file_block_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/errno_error.h"
#include "runtime/errors.h"

namespace tarnik::qor {

FileBlockSource::FileBlockSource(const std::string& path) : path_(path), file_(PosixFile::OpenRead(path)) {
  struct stat st {};
  if (!file_.Stat(st)) ThrowForErrno(errno, "cannot read the length of", path);
  // Opening a directory for reading succeeds on POSIX, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throw IoError("not a file: " + path);
  // Taken from the descriptor, so key and length describe the opened file even if the path is
  // replaced.
  key_ = SidecarFiles::SourceKeyOf(file_.Fd());
  length_ = key_.Length;
  ::posix_fadvise(file_.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FileBlockSource::Dispose() { file_.Close(); }

int32_t FileBlockSource::ReadHead(std::span<std::byte> destination) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the block source is closed: " + path_);
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(destination.size()), length_));
  return static_cast<int32_t>(file_.ReadAt(0, destination.data(), want, path_));
}

// The last block may be short: with 10,000 bytes and blocks of 4096, index 2 starts at 8192 and
// returns 1808 bytes, while index 3 is out of range. A start exactly at the end returns 0.
int32_t FileBlockSource::ReadBlock(int64_t index, int32_t block_size, std::span<std::byte> destination) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the block source is closed: " + path_);
  int64_t start = index * block_size;
  if (index < 0 || start > length_) throw ArgumentOutOfRangeError("index");
  int64_t want = std::min<int64_t>(block_size, length_ - start);
  if (want > static_cast<int64_t>(destination.size())) throw ArgumentError("destination too small", "destination");
  if (start != position_) {
    if (::lseek(file_.Fd(), start, SEEK_SET) < 0) ThrowForErrno(errno, "cannot seek", path_);
    position_ = start;
  }
  int error;
  const auto done = static_cast<int64_t>(file_.ReadFull(destination.data(), static_cast<size_t>(want), error));
  if (error != 0) ThrowForErrno(error, "cannot read", path_);
  position_ += done;
  // The file has shrunk since it was opened; this raises an error instead of passing off a short
  // block as complete.
  if (done < want) throw EndOfStreamError();
  return static_cast<int32_t>(done);
}

}  // namespace tarnik::qor
