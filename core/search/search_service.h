// How the expression of a search is built, and the process-wide switch of
// the short-clue prefilter.
#pragma once

#include <string>
#include <string_view>

#include "core/search/regex.h"
#include "core/search/search_options.h"

namespace tarnik::core {

class SearchService {
 public:
  // The expression of a search: the normalized pattern when UseRegex, else
  // the pattern escaped to match itself; ignore case when asked; the
  // process-wide match time-out. Raises RegexParseError for a bad pattern.
  static Regex BuildRegex(const SearchOptions& options, bool compiled = false);
  // Dialect text that matches `text` literally.
  static std::string Escape(std::string_view text);
};

}  // namespace tarnik::core
