// Quick questions about a file's head for the input probes.
#pragma once

#include <cstddef>
#include <span>

namespace tarnik::core {

class TextProbe {
 public:
  // Starts with a UTF-8, UTF-16 or UTF-32 BE byte-order mark.
  static bool HasUnicodeBom(std::span<const std::byte> head);
  // Has a NUL byte and no Unicode byte-order mark.
  static bool LooksBinary(std::span<const std::byte> head);
  // Starts with FF FE, FE FF or 00 00 FE FF.
  static bool IsWideUnicode(std::span<const std::byte> head);
};

}  // namespace tarnik::core
