// The per-container build lock of the extra sections: `<container>.x.lock`.
// Every writer of a container's sections (and the rewrite of a merged
// container) holds it, so two processes never append to one container's tail
// at once.
//
// Exclusion comes from an open-file-description lock of the operating system
// on the lock file, not from the file's existence: the lock dies with its
// holder, so a crashed builder never blocks the next one and no process has to
// decide from a recorded id whether a holder is still alive. The decimal
// process id written into the file is for people looking at it.
#pragma once

#include <memory>
#include <string>

#include "runtime/posix_file.h"

namespace tarnik::qor {

class BuildLock {
 public:
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  ~BuildLock();

  // The lock of `container`, or nothing when another holder (in this or any
  // other process) has it or the lock file cannot be made. Never waits.
  static std::unique_ptr<BuildLock> TryTake(const std::string& container);
  // True when a lock file exists at `lock_path` and nobody holds it (left
  // behind by a holder that died). A missing or unreadable file is not stale.
  static bool Stale(const std::string& lock_path);
  // True when somebody holds the lock file at `lock_path` now.
  static bool Held(const std::string& lock_path);

  static std::string PathFor(const std::string& container) { return container + ".x.lock"; }

  const std::string& Path() const { return path_; }
  // Deletes the lock file and releases the lock; later calls do nothing.
  void Dispose();

 private:
  BuildLock(std::string path, PosixFile file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  PosixFile file_;
};

}  // namespace tarnik::qor
