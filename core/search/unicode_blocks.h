// The named Unicode blocks of the expression dialect ("Is" plus the block
// name, case-sensitive), as code-point ranges. The engine underneath knows
// scripts but not blocks, so block escapes are expanded to these ranges.
#pragma once

#include <string_view>

namespace tarnik::core {

struct UnicodeBlock {
  std::string_view Name;  // with its "Is" prefix, e.g. "IsHiragana"
  char32_t First;
  char32_t Last;  // inclusive
};

class UnicodeBlocks {
 public:
  // The block of that exact name, or nullptr.
  static const UnicodeBlock* Find(std::string_view name);
};

}  // namespace tarnik::core
