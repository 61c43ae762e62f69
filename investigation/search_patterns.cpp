#include "investigation/search_patterns.h"

namespace tarnik::qor::investigation {

std::string SearchPatterns::Escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() + 8);
  for (char c : literal) {
    switch (c) {
      case '\\': case '*': case '+': case '?': case '|': case '{': case '[': case '(': case ')':
      case '^': case '$': case '.': case '#': case ' ':
        out += '\\';
        out += c;
        break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      default: out += c;
    }
  }
  return out;
}

core::SearchOptions SearchPatterns::WordMatch(const core::SearchOptions& options) {
  if (options.Pattern.empty()) return options;
  core::SearchOptions word = options;
  const std::string inner = options.UseRegex ? "(?:" + options.Pattern + ")" : Escape(options.Pattern);
  word.Pattern = "\\b" + inner + "\\b";
  word.UseRegex = true;
  return word;
}

}  // namespace tarnik::qor::investigation
