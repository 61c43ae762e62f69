/*
 * Builds the source key from a path or from an open descriptor, masking the time the same way in
 * both, and raises an error when the file information cannot be had.
 */
#include "container/format/sidecar_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/text/byte_source.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/ticks.h"

namespace tarnik::qor {

namespace {
// Keeps the low 62 bits, so a masked time is never negative.
constexpr int64_t kTimeMask = 0x3FFF'FFFF'FFFF'FFFFLL;
}

SidecarSourceKey SidecarFiles::SourceKey(const std::string& path) {
  core::FileInfo info = core::LinkedFile::Info(path);
  if (!info.Exists) ThrowForErrno(ENOENT, "cannot read the file information of", path);
  return SidecarSourceKey{info.Length, info.LastWriteTicks & kTimeMask};
}

SidecarSourceKey SidecarFiles::SourceKeyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowForErrno(errno, "cannot read the file information of", "open file");
  return SidecarSourceKey{static_cast<int64_t>(st.st_size), TicksFromTimespec(st.st_mtim) & kTimeMask};
}

}  // namespace tarnik::qor
