// One-line JSON objects of the output writers: hit lines, records, tally rows
// and sequences, with no blanks anywhere. Strings get the relaxed, minimal
// escaping that leaves non-ASCII text as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnik::qor::investigation {

class JsonLines {
 public:
  // A JSON string: quotation marks around the escaped text. `"` and `\` get a
  // backslash; backspace, tab, line feed, form feed and carriage return their
  // short escapes; other control characters, unassigned code points and
  // characters outside the Basic Multilingual Plane \u escapes (upper-case
  // hex, surrogate pairs beyond the plane). Ill-formed UTF-8 is read as
  // U+FFFD.
  static std::string Quote(std::string_view text);
  static void AppendQuoted(std::string& out, std::string_view text);

  // {"file":...,"n":N,"line":...}; "file" only when given.
  static std::string Hit(const std::optional<std::string>& file, int64_t n, std::string_view line);
  // Appends the object of Hit (or, without `n`, of HitWithoutNumber); no
  // "file" member when `file` is null.
  static void AppendHit(std::string& out, const std::string* file, const int64_t* n, std::string_view line);
  // {"file":...,"line":...}; "file" only when given.
  static std::string HitWithoutNumber(const std::optional<std::string>& file, std::string_view line);
  // One member per pair, in order; every value a string.
  static std::string Record(const std::vector<std::pair<std::string, std::string>>& pairs);
  // {"value":...,"count":N}
  static std::string Tally(std::string_view value, int64_t count);
  // {"lines":[a,b,...]}
  static std::string Sequence(std::span<const int64_t> lines);
};

}  // namespace tarnik::qor::investigation
