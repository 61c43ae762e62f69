// Folds CJK radical characters (which PDF text extraction often yields for
// ideographs drawn from radical glyphs) to the ordinary ideographs, so that a
// search for 人 finds a page that shows the Kangxi radical for it.
#pragma once

#include <string>

namespace tarnik::core::documents {

class CjkRadicals {
 public:
  // Replaces, in UTF-8 text, every Kangxi radical (U+2F00-U+2FD5) and the two
  // supplement radicals with a compatibility decomposition (U+2E9F, U+2EF3)
  // by that decomposition; nothing else changes. The replacement has the same
  // byte length. Returns whether anything changed.
  static bool NormalizeInPlace(std::string& text);
  // The same on a copy; a text without radicals comes back untouched (its
  // buffer moved through, never copied).
  static std::string Normalize(std::string text);
};

}  // namespace tarnik::core::documents
