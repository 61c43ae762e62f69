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
  const PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!file.IsOpen()) return -1;
  struct flock fl = core::WholeFileLock(F_WRLCK);
  if (fcntl(file.Fd(), F_OFD_GETLK, &fl) != 0) return -1;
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
    PosixFile file = PosixFile::Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    const bool made = file.IsOpen();
    if (!made) {
      if (errno != EEXIST) return nullptr;
      file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
      if (!file.IsOpen()) {
        if (errno == ENOENT) continue;  // released meanwhile
        return nullptr;
      }
      struct stat st {};
      if (!file.Stat(st) || !S_ISREG(st.st_mode)) return nullptr;
    }
    // An open-file-description lock of either kind excludes the other
    // holders: a write lock where this run may write, a read lock on a file
    // it may only read.
    struct flock fl = core::WholeFileLock(made ? F_WRLCK : F_RDLCK);
    if (fcntl(file.Fd(), F_OFD_SETLK, &fl) != 0) return nullptr;
    if (!core::IsFileAt(file.Fd(), path)) continue;
    if (!made) {
      // Nobody holds the file left there: it goes (while held, so nobody
      // else can take it meanwhile) and a new one of this run's is made.
      unlink(path.c_str());
      continue;
    }
    // The id is information only; a failure to record it does not matter.
    std::string pid = std::to_string(static_cast<long>(getpid()));
    int ignored;
    file.WriteFullAt(0, pid.data(), pid.size(), ignored);
    return std::unique_ptr<BuildLock>(new BuildLock(path, std::move(file)));
  }
  return nullptr;
}

bool BuildLock::Stale(const std::string& lock_path) { return ProbeHeld(lock_path) == 0; }

bool BuildLock::Held(const std::string& lock_path) { return ProbeHeld(lock_path) == 1; }

void BuildLock::Dispose() {
  if (!file_.IsOpen()) return;
  // Delete while still holding, so nobody can win the lock on a file that is
  // about to vanish from under them.
  if (core::IsFileAt(file_.Fd(), path_)) unlink(path_.c_str());
  file_.Close();
}

}  // namespace tarnik::qor
