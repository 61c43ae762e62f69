// Open-file-description locks over a whole file: they belong to one open of
// the file, not to the process, so they also hold against another open in
// the same process, and they vanish when that open is closed or its process
// ends, however it ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace tarnik::core {

// The request for a lock of `type` (F_RDLCK, F_WRLCK) on every byte.
inline struct flock WholeFileLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // required to be 0 for open-file-description locks
  return lock;
}

// Whether `path` still names the file open at `fd` (a lock won on a file
// that was removed or replaced meanwhile is worth nothing).
inline bool IsFileAt(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace tarnik::core
