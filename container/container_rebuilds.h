// The containers this process builds again instead of using them: one whose
// block failed its checksum, or one the user asked to have rebuilt. Each is
// known by the file it was (FileIdentity), so a name that holds another file
// by now (another run rebuilt or extended it meanwhile) is used as usual and
// nothing is rebuilt twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/container_damage.h"

namespace tarnik::qor {

class ContainerRebuilds {
 public:
  struct Reason {
    // The block that failed its checksum; none when the user asked.
    std::optional<int64_t> DamagedBlock;
    bool operator==(const Reason&) const = default;
  };

  // Marks a damaged container while the file at its path is still the one
  // its reader opened; false, and nothing marked, when it is another by now
  // or is gone.
  static bool MarkDamaged(const ContainerDamagedError& damage);
  // Marks the file at `path` as it is now, when there is one.
  static void MarkCurrent(const std::string& path);
  // Why the file at `path` is to be built again, when it is one marked.
  // Nothing is looked at while nothing is marked.
  static std::optional<Reason> Due(const std::string& path);
  // Whether this identity is a marked one.
  static bool IsMarked(const FileIdentity& identity);
};

}  // namespace tarnik::qor
