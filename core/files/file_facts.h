// What one look at a file on disk saw: which file it is (device and inode)
// and what a container's staleness test compares (length and last-write
// time). Taken once where a file is first met, so that later steps of the
// same run need not ask the file system again.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "runtime/ticks.h"

namespace tarnik::core {

struct FileFacts {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Length = 0;
  // Last-write time in UTC ticks.
  int64_t LastWriteTicks = 0;

  bool operator==(const FileFacts&) const = default;

  static FileFacts Of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            TicksFromTimespec(st.st_mtim)};
  }
};

}  // namespace tarnik::core
