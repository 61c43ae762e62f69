// A container block that fails its checksum while it is read, and the file
// it was read from as that file was when the reader opened it: a run that
// heals the container must know it is still that file, and not one that
// another run has put at the same name (or extended) since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/errors.h"

namespace tarnik::qor {

// Which file (device, inode) in which state (size, modification time).
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNanoseconds = 0;

  // Of an open descriptor; nothing when it cannot be asked.
  static std::optional<FileIdentity> OfOpen(int fd);
  // Of the file a path names now (links followed, as the readers open it);
  // nothing when there is none.
  static std::optional<FileIdentity> OfPath(const std::string& path);

  bool operator==(const FileIdentity&) const = default;
  std::string ToString() const;
};

// The reader's "tnkz block <i>: checksum mismatch (file corrupted)", with
// the container (its path as the reader was given it) and its identity at
// the open. Still an InvalidDataError to every caller that does not heal.
class ContainerDamagedError : public InvalidDataError {
 public:
  ContainerDamagedError(std::string container, int64_t block, std::optional<FileIdentity> identity);

  const std::string& Container() const { return container_; }
  int64_t Block() const { return block_; }
  const std::optional<FileIdentity>& Identity() const { return identity_; }

 private:
  std::string container_;
  int64_t block_;
  std::optional<FileIdentity> identity_;
};

}  // namespace tarnik::qor
