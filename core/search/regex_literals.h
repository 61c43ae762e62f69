// Required literals of an expression: a short list of strings of which at
// least one occurs in every match, found from the expression's text alone.
// Anything the analysis does not fully understand makes it answer nothing;
// that costs speed, never a result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::core {

class RegexLiterals {
 public:
  struct Alternation {
    std::optional<std::vector<std::string>> Best;          // required literals of the alternation
    std::optional<std::vector<std::string>> PureLiterals;  // the exact strings it can match, when plain
    bool operator==(const Alternation&) const = default;
    std::string ToString() const;
  };

  // Nothing when ignore case is asked for; else the required literals when
  // SearchTuning accepts them.
  static std::optional<std::vector<std::string>> Extract(std::string_view pattern, bool ignore_case);
  // The required-literal list, duplicates removed, or nothing.
  static std::optional<std::vector<std::string>> Required(std::string_view pattern);
  // The whole (normalized) text parsed as one alternation; nothing when the
  // parse fails or stops before the end.
  static std::optional<Alternation> Analyse(std::string_view normalized);
};

}  // namespace tarnik::core
