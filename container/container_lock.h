// The locks that keep the runs reading a container and an append that
// rewrites it in place apart: a run holds a shared lock on the container
// file for as long as it reads it, and an append that works in place holds
// the exclusive one. They are open-file-description locks of the operating
// system on the container file itself: the shared one needs only read
// access (so a run that may not write the folder, or the agent server,
// takes it too), they hold between two opens within one process as between
// processes, and they go with the last descriptor of their open or with
// the process, however it ends, so a killed holder never blocks anyone.
//
// Where locks are not to be had (a file system without them) nothing is
// locked: readers go on, and an append never works in place there.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "runtime/posix_file.h"

namespace tarnik::qor {

class ContainerLock {
 public:
  // Tries 50 ms apart; the waiting note comes after about a second; the
  // whole wait is the one a run gives another run's build (about 30 s).
  static constexpr std::chrono::milliseconds kRetry{50};
  static constexpr int kSilentAttempts = 20;
  static constexpr int kAttempts = 600;

  // Called once when a wait has gone on for about a second.
  using Waiting = std::function<void()>;

  ContainerLock() = default;
  ContainerLock(ContainerLock&&) noexcept = default;
  ContainerLock& operator=(ContainerLock&&) noexcept = default;
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

  // The shared lock on the container that `path` names, through an open of
  // its own. While an append works on the container in place, tries up to
  // `attempts` times (saying `waiting` after a second); Busy() when the
  // append still holds it then. Holds nothing when there is no regular file
  // at `path`. Once held, `path` names the locked file (a container
  // replaced meanwhile is locked anew).
  static ContainerLock Read(const std::string& path, int attempts = kAttempts, const Waiting& waiting = {});
  // The shared lock through a file of the container that is open already
  // (it lives as long as any descriptor of that open); false when an
  // append still holds the container after the attempts.
  static bool ReadThrough(const PosixFile& file, int attempts = kAttempts, const Waiting& waiting = {});
  // The exclusive lock through a file open for writing, waiting for the
  // readers in hand likewise; false when readers still hold the container
  // after the attempts, or when the file system has no locks.
  static bool WriteThrough(const PosixFile& file, int attempts = kAttempts, const Waiting& waiting = {});
  // Lets go of what this open holds.
  static void Unlock(const PosixFile& file) noexcept;

  // A shared lock is held.
  bool Held() const { return file_.IsOpen(); }
  // The wait ended with an append still at work.
  bool Busy() const { return busy_; }
  // The locked open of the container (invalid when nothing is held).
  const PosixFile& File() const { return file_; }
  // Whether `path` still names the locked file.
  bool Names(const std::string& path) const;
  void Release() noexcept { file_.Close(); }

 private:
  PosixFile file_;
  bool busy_ = false;
};

}  // namespace tarnik::qor
