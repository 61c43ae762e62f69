#include "container/sections/build_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files/whole_file_lock.h"

namespace tarnik::qor {
namespace {

// Whether some open file description holds a lock on the file at `path`;
// nothing when the file cannot be opened.
int ProbeHeld(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct flock fl = core::WholeFileLock(F_WRLCK);
  int rc = fcntl(fd, F_OFD_GETLK, &fl);
  close(fd);
  if (rc != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace

BuildLock::~BuildLock() { Dispose(); }

std::unique_ptr<BuildLock> BuildLock::TryTake(const std::string& container) {
  const std::string path = PathFor(container);
  // A holder that releases deletes the file before closing it, so a lock won
  // on a file no longer at `path` is worthless: try again on the new file.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    if (fd < 0) return nullptr;
    struct flock fl = core::WholeFileLock(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      close(fd);
      return nullptr;
    }
    if (!core::IsFileAt(fd, path)) {
      close(fd);
      continue;
    }
    // The id is information only; a failure to record it does not matter.
    if (ftruncate(fd, 0) == 0) {
      std::string pid = std::to_string(static_cast<long>(getpid()));
      ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
      (void)ignored;
    }
    return std::unique_ptr<BuildLock>(new BuildLock(path, fd));
  }
  return nullptr;
}

bool BuildLock::Stale(const std::string& lock_path) { return ProbeHeld(lock_path) == 0; }

bool BuildLock::Held(const std::string& lock_path) { return ProbeHeld(lock_path) == 1; }

void BuildLock::Dispose() {
  if (fd_ < 0) return;
  // Delete while still holding, so nobody can win the lock on a file that is
  // about to vanish from under them.
  if (core::IsFileAt(fd_, path_)) unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

}  // namespace tarnik::qor
