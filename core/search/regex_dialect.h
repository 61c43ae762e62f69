// The expression dialect every user pattern is written in: the one rewrite
// of another dialect's named-group spelling that is applied before any
// compilation (Normalize), and the validation with localised refusals that
// the command line runs before a search starts (Check).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/message_pair.h"

namespace tarnik::core {

class RegexDialect {
 public:
  // Rewrites each "(?P<" that opens a group to "(?<"; classes, escapes and
  // comments (also free-spacing ones) are copied untouched.
  static std::string Normalize(std::string_view pattern);
  // Nothing when the pattern is acceptable, else the refusal in Japanese and
  // English. Never raises for a bad pattern.
  static std::optional<MessagePair> Check(std::string_view pattern, bool ignore_case);
};

}  // namespace tarnik::core
