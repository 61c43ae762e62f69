#include "core/files/temporary_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files/whole_file_lock.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/test_hold.h"

namespace tarnik::core {

namespace {

// A creation that lost the file to a sweep between its creation and its
// claim is tried again this often before giving up.
constexpr int kCreateAttempts = 4;

}  // namespace


TemporaryClaim::~TemporaryClaim() { Release(); }

void TemporaryClaim::Release() { file_.Close(); }

std::optional<TemporaryClaim> TemporaryClaim::TryCreate(const std::string& path, int mode) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    PosixFile file = PosixFile::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                     static_cast<mode_t>(mode));
    if (!file.IsOpen()) return std::nullopt;
    const int fd = file.Fd();
    // A sweep that opened the new file before this claim holds it only for
    // as long as it takes to remove it; then the claim is on a file that is
    // no longer there, and the file is made again.
    struct flock lock = WholeFileLock(F_RDLCK);
    int rc;
    do {
      rc = ::fcntl(fd, F_OFD_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    const int error = errno;
    struct stat st {};
    if (rc == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      TestHold::Reach("temporary-made");
      return TemporaryClaim(std::move(file));
    }
    file.Close();
    if (rc != 0) {
      errno = error;
      return std::nullopt;
    }
  }
  errno = ENOENT;
  return std::nullopt;
}

TemporaryClaim TemporaryClaim::Create(const std::string& path, int mode) {
  std::optional<TemporaryClaim> claim = TryCreate(path, mode);
  if (!claim) ThrowForErrno(errno, "cannot open for writing", path);
  return std::move(*claim);
}

bool TemporaryClaim::RemoveUnclaimed(const std::string& path) {
  const PosixFile file = PosixFile::Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file.IsOpen()) return false;
  struct stat st {};
  struct flock lock = WholeFileLock(F_WRLCK);
  // Held while the file is removed, so no claim can start in between.
  return file.Stat(st) && S_ISREG(st.st_mode) && ::fcntl(file.Fd(), F_OFD_SETLK, &lock) == 0 &&
         IsFileAt(file.Fd(), path) && ::unlink(path.c_str()) == 0;
}

void TemporaryClaim::RemoveUnclaimedIn(const std::string& folder,
                                       const std::function<bool(std::string_view)>& leftover) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!leftover(name)) continue;
    RemoveUnclaimed((folder.empty() ? std::string() : folder + "/") + std::string(name));
  }
  ::closedir(dir);
}

}  // namespace tarnik::core
