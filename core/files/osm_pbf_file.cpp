/*
 * Recognises a PBF extract from at most 64 bytes, with the test on memory kept apart from the file
 * read so that a caller already holding a head needs no open.
 */
#include "core/files/osm_pbf_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "runtime/posix_file.h"

namespace tarnik::core {

bool OsmPbfFile::IsHead(std::span<const std::byte> head) {
  if (head.size() < 16) return false;
  uint32_t n = (std::to_integer<uint32_t>(head[0]) << 24) | (std::to_integer<uint32_t>(head[1]) << 16) |
               (std::to_integer<uint32_t>(head[2]) << 8) | std::to_integer<uint32_t>(head[3]);
  // Nine is the length of the name OSMHeader itself, so a shorter header could not hold it.
  if (n < 9 || n > 64) return false;
  size_t end = std::min(head.size(), kHeadBytes);
  std::string_view window(reinterpret_cast<const char*>(head.data()) + 4, end - 4);
  return window.find("OSMHeader") != std::string_view::npos;
}

bool OsmPbfFile::Is(const std::string& path) {
  // O_NONBLOCK keeps a pipe without a writer from stalling the open.
  const PosixFile file = PosixFile::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file.IsOpen()) return false;
  std::byte head[kHeadBytes];
  int error;
  const size_t got = file.ReadFull(head, kHeadBytes, error);
  return error == 0 && IsHead(std::span<const std::byte>(head, got));
}

}  // namespace tarnik::core
