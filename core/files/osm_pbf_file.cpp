#include "core/files/osm_pbf_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tarnik::core {

bool OsmPbfFile::IsHead(std::span<const std::byte> head) {
  if (head.size() < 16) return false;
  uint32_t n = (std::to_integer<uint32_t>(head[0]) << 24) | (std::to_integer<uint32_t>(head[1]) << 16) |
               (std::to_integer<uint32_t>(head[2]) << 8) | std::to_integer<uint32_t>(head[3]);
  if (n < 9 || n > 64) return false;
  size_t end = std::min(head.size(), kHeadBytes);
  std::string_view window(reinterpret_cast<const char*>(head.data()) + 4, end - 4);
  return window.find("OSMHeader") != std::string_view::npos;
}

bool OsmPbfFile::Is(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::byte head[kHeadBytes];
  size_t got = 0;
  bool failed = false;
  while (got < kHeadBytes) {
    ssize_t n = ::read(fd, head + got, kHeadBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return !failed && IsHead(std::span<const std::byte>(head, got));
}

}  // namespace tarnik::core
