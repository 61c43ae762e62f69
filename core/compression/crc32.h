// The running CRC-32 of gzip, zlib and PNG (reflected polynomial 0xEDB88320)
// without the initial and final complement, so a CRC can be continued across
// calls: start from 0xFFFFFFFF and complement the final value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnik::core {

class Crc32 {
 public:
  static uint32_t Update(uint32_t crc, std::span<const std::byte> bytes);
  static uint32_t Update(uint32_t crc, std::string_view bytes) {
    return Update(crc, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  }
  // The finished CRC-32 of some bytes (what a gzip trailer stores).
  static uint32_t Of(std::span<const std::byte> bytes) { return ~Update(0xFFFFFFFFu, bytes); }
  static uint32_t Of(std::string_view bytes) { return ~Update(0xFFFFFFFFu, bytes); }
};

}  // namespace tarnik::core
