// Counts LF bytes at memory speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnik::core {

class NewlineCounter {
 public:
  static int64_t Count(std::span<const std::byte> span);
  // Number of bytes equal to `value`.
  static int64_t CountByte(std::span<const std::byte> span, uint8_t value);
};

}  // namespace tarnik::core
