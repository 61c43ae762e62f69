// A large plain merged piece seen through memory maps of its file rather
// than copied out of it with read(). A file cut short while it is mapped
// must not end the process with SIGBUS: a fault inside a live map gets a
// page of zeros instead and is noted, and the piece then counts as changed
// while it was read, so the build refuses the bytes it handed out. A SIGBUS
// that is no fault of such a map does what it would have done without us.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/posix_file.h"

namespace tarnik::qor {

class PieceMapping {
 public:
  // Maps of the open file `fd` (duplicated, so the caller may close its own)
  // up to `length`, its length when it was opened. Null when there is
  // nothing to map or the descriptor cannot be duplicated.
  static std::shared_ptr<PieceMapping> Open(int fd, int64_t length);
  ~PieceMapping();
  PieceMapping(const PieceMapping&) = delete;
  PieceMapping& operator=(const PieceMapping&) = delete;

  int64_t Length() const { return length_; }
  // Up to `max` bytes from `offset`, valid while `owner` lives. Empty at the
  // mapped end, or when no map can be made (the caller reads on with read()).
  std::span<const std::byte> View(int64_t offset, size_t max, std::shared_ptr<const void>& owner);
  // True when a read of a map met the file's end or the file is now shorter
  // than when it was mapped.
  bool Changed() const;
  // Set once a read of any of this file's maps met the file's end; it
  // outlives the mapping, so that the bytes handed on can be judged after
  // their last reader has let go of them.
  std::shared_ptr<const std::atomic<bool>> Faulted() const { return faulted_; }

  // Maps this large are made at a time; chunks never straddle two.
  static constexpr int64_t kWindowBytes = int64_t{64} << 20;
  // The window of this process: kWindowBytes, or under a binding limit on
  // what the process may map (ulimit -v) a sixty-fourth of the room it
  // leaves, in whole MiB and at least one. Which windows the chunks in
  // flight keep alive is up to the timing of the threads, so a window large
  // against the room would decide by timing whether a run fits.
  static int64_t WindowBytes();
  static int64_t WindowBytesFor(int64_t room);

 private:
  struct Window;
  PieceMapping(PosixFile file, int64_t length);

  PosixFile file_;
  int64_t length_ = 0;
  std::shared_ptr<std::atomic<bool>> faulted_;
  std::shared_ptr<Window> window_;
};

}  // namespace tarnik::qor
