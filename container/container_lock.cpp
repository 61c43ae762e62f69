#include "container/container_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files/whole_file_lock.h"
#include "runtime/test_hold.h"

namespace tarnik::qor {
namespace {

enum class Attempt { Taken, Conflict, Unsupported };

Attempt TryLock(int fd, short type) {
  struct flock lock = core::WholeFileLock(type);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Attempt::Taken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Attempt::Conflict : Attempt::Unsupported;
  }
}

// Tries for the lock up to `attempts` times, 50 ms apart; `step` names the
// first wait for tests that must catch a run there.
Attempt Wait(int fd, short type, int attempts, const ContainerLock::Waiting& waiting, std::string_view step) {
  for (int attempt = 1;; ++attempt) {
    const Attempt result = TryLock(fd, type);
    if (result != Attempt::Conflict || attempt >= attempts) return result;
    if (attempt == 1) TestHold::Reach(step);
    if (attempt == ContainerLock::kSilentAttempts && waiting) waiting();
    std::this_thread::sleep_for(ContainerLock::kRetry);
  }
}

// Whether the file at `path` (links followed, as the readers open it) is
// the one open at `fd`.
bool Same(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

}  // namespace

ContainerLock ContainerLock::Read(const std::string& path, int attempts, const Waiting& waiting) {
  ContainerLock lock;
  // A container replaced by a new one while this run waited is locked anew;
  // the bound only keeps a name swapped for ever from holding the run.
  for (int replaced = 0; replaced < 100; ++replaced) {
    PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!file.IsOpen()) return lock;
    const int fd = file.Fd();
    struct stat st {};
    if (!file.Stat(st) || !S_ISREG(st.st_mode)) return lock;
    const Attempt result = Wait(fd, F_RDLCK, attempts, waiting, "container-read-waiting");
    if (result == Attempt::Conflict) {
      lock.busy_ = true;
      return lock;
    }
    if (Same(fd, path)) {
      lock.file_ = std::move(file);
      return lock;
    }
  }
  return lock;
}

bool ContainerLock::ReadThrough(const PosixFile& file, int attempts, const Waiting& waiting) {
  return Wait(file.Fd(), F_RDLCK, attempts, waiting, "container-read-waiting") != Attempt::Conflict;
}

bool ContainerLock::WriteThrough(const PosixFile& file, int attempts, const Waiting& waiting) {
  return Wait(file.Fd(), F_WRLCK, attempts, waiting, "append-waiting") == Attempt::Taken;
}

void ContainerLock::Unlock(const PosixFile& file) noexcept {
  struct flock lock = core::WholeFileLock(F_UNLCK);
  ::fcntl(file.Fd(), F_OFD_SETLK, &lock);
}

bool ContainerLock::Names(const std::string& path) const { return file_.IsOpen() && Same(file_.Fd(), path); }

}  // namespace tarnik::qor
