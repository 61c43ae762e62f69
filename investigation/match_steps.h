// Walking every match of an expression over one text: an empty match moves
// the next search on by one character, so it never matches in place again.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/search/regex.h"

namespace tarnik::qor::investigation {

// Where the search after `whole` starts, or npos after an empty match at the
// end of the subject.
inline size_t NextMatchStart(std::string_view subject, const core::RegexGroup& whole) {
  size_t start = whole.Index + whole.Length;
  if (whole.Length > 0) return start;
  if (start >= subject.size()) return std::string_view::npos;
  ++start;
  while (start < subject.size() && (static_cast<uint8_t>(subject[start]) & 0xC0) == 0x80) ++start;
  return start;
}

}  // namespace tarnik::qor::investigation
