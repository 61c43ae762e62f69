#include "core/crc32.h"

#include <zlib.h>

namespace tarnik::core {

// zlib's crc32 complements on the way in and out; undoing both gives the raw
// register update. Its braided table code runs at several GB/s.
uint32_t Crc32::Update(uint32_t crc, std::span<const std::byte> bytes) {
  if (bytes.empty()) return crc;
  return ~static_cast<uint32_t>(
      ::crc32_z(~crc & 0xFFFFFFFFul, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace tarnik::core
