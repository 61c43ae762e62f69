/*
 * Detects UTF-32 by its four-byte mark and then by checking that what follows decodes to valid
 * scalar values in the byte order the mark gives. The file variant applies the same test to the
 * first block.
 */
#include "core/text/utf32_rejected.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/posix_file.h"

namespace tarnik::core {

bool Utf32Rejected::IsUtf32Bom(std::span<const std::byte> bytes) {
  if (bytes.size() < 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  bool little = p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0;
  bool big = p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF;
  if (!little && !big) return false;
  for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
    uint32_t v = little ? (uint32_t(p[i + 3]) << 24) | (uint32_t(p[i + 2]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i]
                        : (uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) | (uint32_t(p[i + 2]) << 8) | p[i + 3];
    // UTF-16 LE text starting with a NUL character also begins FF FE 00 00. If "ab" follows, the
    // next unit reads as 0x00620061, above 0x10FFFF, and the answer is false.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  }
  return true;
}

bool Utf32Rejected::FileIsUtf32(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!file.IsOpen()) return false;
  std::byte buf[4096];
  int error;
  // A failed read judges what came before it.
  const size_t got = file.ReadFull(buf, sizeof buf, error);
  return IsUtf32Bom(std::span<const std::byte>(buf, got));
}

}  // namespace tarnik::core
