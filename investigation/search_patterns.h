// Turns a search into one that matches whole words only; every place that
// makes SearchOptions from a search stage goes through it.
#pragma once

#include <string>
#include <string_view>

#include "core/search/search_options.h"

namespace tarnik::qor::investigation {

class SearchPatterns {
 public:
  // "\b" around the pattern (a group for an expression, the escaped text for
  // a literal), as an expression; case flag and hit limit kept. An empty
  // pattern is left as it is.
  static core::SearchOptions WordMatch(const core::SearchOptions& options);
  // A literal written so that the expression dialect reads it as itself.
  static std::string Escape(std::string_view literal);
};

}  // namespace tarnik::qor::investigation
