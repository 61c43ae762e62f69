/*
 * Opens a plain file, fixes its length at that moment, and then serves reads at explicit offsets
 * through a shared descriptor until Dispose closes it. The fixed length bounds each read, so bytes
 * appended later stay out of view.
 */
#include "container/file_byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

FileByteSource::FileByteSource(const std::string& path) : path_(path) {
  PosixFile file = PosixFile::OpenRead(path);
  struct stat st {};
  if (!file.Stat(st)) ThrowForErrno(errno, "cannot read the length of", path);
  if (S_ISDIR(st.st_mode)) throw IoError("not a file: " + path);
  length_ = st.st_size;
  ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Ownership moves only as the last step; a throw above leaves the descriptor with the local
  // PosixFile.
  fd_.Set(file.Release());
}

FileByteSource::~FileByteSource() { Dispose(); }

void FileByteSource::Dispose() { fd_.Close(); }

int32_t FileByteSource::Read(int64_t offset, std::span<std::byte> destination) {
  core::SharedFd::Use use(fd_);
  int fd = use.fd();
  if (fd < 0) throw ObjectDisposedError("the file source is closed: " + path_);
  if (offset < 0) throw ArgumentOutOfRangeError("offset");
  if (offset >= length_ || destination.empty()) return 0;
  // The INT32_MAX bound keeps the count within the return type, even for a larger destination.
  size_t want = static_cast<size_t>(
      std::min<int64_t>({static_cast<int64_t>(destination.size()), length_ - offset, int64_t{INT32_MAX}}));
  return static_cast<int32_t>(FileHandle(fd).ReadAt(offset, destination.data(), want, path_));
}

}  // namespace tarnik::qor
