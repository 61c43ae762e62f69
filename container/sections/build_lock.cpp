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
    // The lock file is made new, so the id goes into a file of this run's
    // own; what is already at the name (a leftover of a holder that died, or
    // whatever someone else put there) is never followed, written or cut.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    const bool made = fd >= 0;
    if (!made) {
      if (errno != EEXIST) return nullptr;
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // released meanwhile
        return nullptr;
      }
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
      }
    }
    // An open-file-description lock of either kind excludes the other
    // holders: a write lock where this run may write, a read lock on a file
    // it may only read.
    struct flock fl = core::WholeFileLock(made ? F_WRLCK : F_RDLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      close(fd);
      return nullptr;
    }
    if (!core::IsFileAt(fd, path)) {
      close(fd);
      continue;
    }
    if (!made) {
      // Nobody holds the file left there: it goes (while held, so nobody
      // else can take it meanwhile) and a new one of this run's is made.
      unlink(path.c_str());
      close(fd);
      continue;
    }
    // The id is information only; a failure to record it does not matter.
    std::string pid = std::to_string(static_cast<long>(getpid()));
    ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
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
