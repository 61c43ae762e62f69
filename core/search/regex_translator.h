// Turns an expression of the accepted dialect into the syntax of the engine
// underneath (PCRE2), in one pass that both validation and compilation use.
// The dialect is parsed completely: every construct is either rewritten to
// an engine form with the dialect's meaning, or refused with a parse error,
// so engine-only syntax can never slip through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::core {

// One capture group as the dialect numbers it. Unnamed groups come first,
// then named ones; a name used twice, or a numeric name equal to an unnamed
// group's number, makes several engine groups share one dialect group.
struct DialectGroup {
  int32_t Number = 0;
  std::string Name;                  // the number as text for unnamed groups
  std::vector<int32_t> EngineGroups;  // engine group numbers, ascending
};

struct TranslatedPattern {
  std::string Engine;                 // the engine's pattern text (UTF mode)
  // The same expression for ASCII subjects only, written for the engine's
  // byte mode, which matches them several times faster.
  std::string EngineAscii;
  std::vector<DialectGroup> Groups;   // by ascending dialect number, group 0 excluded
  int32_t EngineGroupCount = 0;
};

enum class RegexErrorKind {
  Syntax,           // malformed in the dialect
  UnknownProperty,  // \p{...} or \P{...} with a name the dialect does not know
  Unsupported,      // valid in the dialect, but beyond what the engine can do
};

struct RegexTranslationError {
  RegexErrorKind Kind = RegexErrorKind::Syntax;
  std::string Message;   // the refusal, naming the pattern and the offset
  std::string Property;  // for UnknownProperty: the name as written
};

struct RegexTranslation {
  std::optional<TranslatedPattern> Pattern;
  std::optional<RegexTranslationError> Error;
};

class RegexTranslator {
 public:
  // The pattern must already be normalized (RegexDialect::Normalize). Bytes
  // that are not UTF-8 are taken as U+FFFD. ignore_case is the case folding
  // asked for from outside the pattern.
  static RegexTranslation Translate(std::string_view pattern, bool ignore_case);

  // The engine's character-class body for the dialect's word characters.
  static constexpr std::string_view kWordClassBody = "\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}";
};

}  // namespace tarnik::core
