/*
 * Opens a container once through ZktSandbox::OpenRegular and answers from that open file and from
 * the stat taken at construction, so the length and time it reports stay as they were then.
 */
#include "mcp/pinned_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/format/tnkz_layout.h"
#include "mcp/zkt_sandbox.h"
#include "runtime/little_endian.h"
#include "runtime/errors.h"

namespace tarnik::qor::mcp {

PinnedFile::PinnedFile(const std::string& real_path) : path_(real_path), file_(ZktSandbox::OpenRegular(real_path)) {
  if (!file_.Stat(stat_)) throw IoError("cannot look at " + real_path + ": " + std::strerror(errno));
}

bool PinnedFile::IsCurrentContainer() const {
  unsigned char head[8];
  // A file shorter than 8 bytes cannot fill head and counts as not current.
  if (!file_.TryReadExactly(0, head, sizeof head)) return false;
  return std::memcmp(head, tnkz::kMagic, 4) == 0 && le::Read<int32_t>(head + 4) == tnkz::kVersion;
}

PosixFile PinnedFile::OpenSideFile() const {
  try {
    return ZktSandbox::OpenRegular(path_ + ".x");
  } catch (const IoError&) {
    return PosixFile();
  }
}

}  // namespace tarnik::qor::mcp
