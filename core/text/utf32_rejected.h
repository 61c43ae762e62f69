// Recognises UTF-32 input, which zkt refuses rather than misreads.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tarnik::core {

class Utf32Rejected {
 public:
  // A UTF-32 byte-order mark followed only by valid scalar values.
  static bool IsUtf32Bom(std::span<const std::byte> bytes);
  // IsUtf32Bom of the file's first 4,096 bytes; unreadable files are not UTF-32.
  static bool FileIsUtf32(const std::string& path);
};

}  // namespace tarnik::core
