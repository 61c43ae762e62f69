// A temporary file that a live run is writing, marked so by a lock of the
// operating system on the file itself. The lock goes with its process
// however the process ends (kill -9 included), so a later run can tell a
// leftover of a killed run, which it may remove, from a file another run is
// still writing, which it must not touch. Nothing depends on process ids,
// which other process namespaces and reuse make unreliable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/posix_file.h"

namespace tarnik::core {

class TemporaryClaim {
 public:
  TemporaryClaim() = default;
  TemporaryClaim(TemporaryClaim&& other) noexcept = default;
  TemporaryClaim& operator=(TemporaryClaim&& other) noexcept = default;
  TemporaryClaim(const TemporaryClaim&) = delete;
  TemporaryClaim& operator=(const TemporaryClaim&) = delete;
  // Releases the claim; the file stays.
  ~TemporaryClaim();

  // Creates the file `path`, which must not exist and is never reached
  // through a link, and claims it; the claim's descriptor is open for
  // reading and writing, so the file is written through it and never opened
  // by name again. Raises the error of creating it ("cannot open for
  // writing").
  static TemporaryClaim Create(const std::string& path, int mode = 0666);
  // The same, answering nothing with errno set when the file cannot be made
  // or claimed, for a caller that words the failure itself.
  static std::optional<TemporaryClaim> TryCreate(const std::string& path, int mode = 0666);
  // Removes the file `path` when no live process claims it: true when it
  // was removed. A file that cannot be opened for writing is left alone.
  static bool RemoveUnclaimed(const std::string& path);
  // RemoveUnclaimed for every file (not folder or link) of `folder` whose
  // name `leftover` accepts; an unreadable folder ends the sweep quietly.
  static void RemoveUnclaimedIn(const std::string& folder, const std::function<bool(std::string_view)>& leftover);

  bool Held() const { return file_.IsOpen(); }
  // The claimed file, open for reading and writing (-1 when not held). A
  // copy made with dup(2) shares the claim; the claim ends when the last
  // copy is closed.
  int Descriptor() const { return file_.Fd(); }
  void Release();

 private:
  explicit TemporaryClaim(PosixFile file) : file_(std::move(file)) {}
  PosixFile file_;
};

}  // namespace tarnik::core
