// A temporary file owned by this run: removed when its owner goes (or at
// Dispose) unless committed, so a failed or cancelled step leaves nothing
// behind on any path. A file the owner creates also carries its
// TemporaryClaim for as long as the owner lives, which tells the sweeps of
// other runs that it is no leftover.
#pragma once

#include <optional>
#include <string>

#include "core/files/temporary_claim.h"

namespace tarnik::core {

class TemporaryFile {
 public:
  // Owns nothing.
  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Dispose(); }

  // Creates `path`, which must not exist, and claims it; raises as
  // TemporaryClaim::Create does.
  static TemporaryFile Create(const std::string& path, int mode = 0666);
  // The same, answering nothing with errno set, as TemporaryClaim::TryCreate.
  static std::optional<TemporaryFile> TryCreate(const std::string& path, int mode = 0666);
  // Owns `path` that another step makes (and claims while it writes it):
  // removed unless committed, with no claim of its own.
  static TemporaryFile Adopt(std::string path);

  // The file stays: it took its final name, or its removal is someone
  // else's now. The claim is still held until the owner goes.
  void Commit() noexcept { committed_ = true; }
  // Removes the file unless committed, then lets go of the claim; a second
  // call does nothing.
  void Dispose() noexcept;

  const std::string& Path() const { return path_; }
  bool Committed() const { return committed_; }
  bool Claimed() const { return claim_.Held(); }
  // The file made by Create, open for reading and writing; -1 for an
  // adopted one.
  int Descriptor() const { return claim_.Descriptor(); }

 private:
  TemporaryFile(std::string path, TemporaryClaim claim) : path_(std::move(path)), claim_(std::move(claim)) {}

  std::string path_;
  TemporaryClaim claim_;
  bool committed_ = false;
};

}  // namespace tarnik::core
