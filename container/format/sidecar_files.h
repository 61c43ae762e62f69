// The source key that ties a container to its plain source file: the file's
// length and last-write time. A container is current while both are unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace tarnik::qor {

struct SidecarSourceKey {
  int64_t Length = 0;
  // Last-write time in UTC ticks (100 ns since 0001-01-01), the two highest
  // bits always clear.
  int64_t Time = 0;
  bool operator==(const SidecarSourceKey&) const = default;
};

class SidecarFiles {
 public:
  // The key of the file `path` finally names (symbolic links followed).
  // File-system errors propagate.
  static SidecarSourceKey SourceKey(const std::string& path);
  // The key of an open file. Taking it from the handle that is read ties the
  // container to the very file whose bytes it holds, even if the path is
  // replaced meanwhile.
  static SidecarSourceKey SourceKeyOf(int fd);
};

}  // namespace tarnik::qor
