/*
 * Builds the expression object of a search from its options. An expression pattern is normalized
 * first, while a plain one is escaped, so both reach the engine as dialect text.
 */
#include "core/search/search_service.h"

#include <cstdlib>
#include <cstring>

#include "core/search/regex_dialect.h"

namespace tarnik::core {

std::string SearchService::Escape(std::string_view text) {
  std::string out;
  // Each byte grows to at most two, so the string never reallocates.
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '\\':
      case '*':
      case '+':
      case '?':
      case '|':
      case '{':
      case '[':
      case '(':
      case ')':
      case '^':
      case '$':
      case '.':
      case '#':
      case ' ':
        out += '\\';
        out += c;
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Regex SearchService::BuildRegex(const SearchOptions& options, bool compiled) {
  RegexOptions ro;
  ro.IgnoreCase = options.IgnoreCase;
  ro.Compiled = compiled;
  ro.Timeout = options.Settings.RegexTimeout;
  std::string text = options.UseRegex ? RegexDialect::Normalize(options.Pattern) : Escape(options.Pattern);
  return Regex(text, ro);
}

}  // namespace tarnik::core
