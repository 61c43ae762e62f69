// The one facade over the expression engine (PCRE2, 8-bit, UTF). A Regex is
// compiled from the accepted dialect through RegexTranslator, matches UTF-8
// text (ill-formed bytes count as U+FFFD), speaks the dialect's group
// numbers, and stops any single match call that runs past its deadline with
// PatternTimeoutError.
//
// One Regex object is for one thread at a time: it carries the match state.
// Clone() gives another thread its own state over the same compiled code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/regex_translator.h"
#include "runtime/errors.h"

namespace tarnik::core {

// The engine refused an expression. The message names the pattern and the reason.
class RegexParseError : public ArgumentError {
 public:
  RegexParseError(const std::string& message, RegexErrorKind kind, std::string property = {})
      : ArgumentError(message), kind_(kind), property_(std::move(property)) {}
  RegexErrorKind Kind() const { return kind_; }
  // The property name as written, for an unknown \p{...}.
  const std::string& Property() const { return property_; }

 private:
  RegexErrorKind kind_;
  std::string property_;
};

struct RegexOptions {
  bool IgnoreCase = false;
  // Optimise for repeated use (the engine's JIT); worth it for scans, not
  // for a one-off validation.
  bool Compiled = false;
  // Per match call; zero means the process-wide default.
  std::chrono::milliseconds Timeout{0};
  // Match ASCII-only text with a byte-mode variant of the expression; off
  // only to compare the two modes.
  bool AsciiFastPath = true;
};

struct RegexGroup {
  bool Success = false;
  size_t Index = 0;
  size_t Length = 0;
};

class Regex;

// The outcome of Regex::Match. Positions refer to Subject(), which is the
// text given unless that was not well-formed UTF-8.
class RegexMatch {
 public:
  bool Success() const { return success_; }
  // By dialect group number; 0 is the whole match. An unknown number gives
  // an unsuccessful group.
  RegexGroup Group(int32_t number) const;
  std::string_view Value(int32_t number = 0) const {
    RegexGroup g = Group(number);
    return g.Success ? subject_.substr(g.Index, g.Length) : std::string_view();
  }
  std::string_view Subject() const { return subject_; }

 private:
  friend class Regex;
  bool success_ = false;
  std::string_view subject_;
  std::vector<RegexGroup> engine_;  // by engine group number
  const std::vector<DialectGroup>* groups_ = nullptr;
};

class Regex {
 public:
  // Compiles a normalized dialect pattern; raises RegexParseError.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Another match state over the same compiled code.
  Regex Clone() const;

  // Whether the expression matches somewhere in the text.
  bool IsMatch(std::string_view text);
  // The first match at or after `start` (a byte offset into the subject).
  bool Match(std::string_view text, size_t start, RegexMatch& match);
  // Match for a caller that checked the text once and searches it again
  // and again (every match of a long line): Match checks the whole text on
  // each call. `text` must be well-formed UTF-8, and `ascii` true only when
  // it holds nothing but ASCII bytes. Positions refer to `text` itself.
  bool MatchChecked(std::string_view text, size_t start, bool ascii, RegexMatch& match);

  const std::string& Pattern() const;
  const RegexOptions& Options() const;
  const std::string& EnginePattern() const;
  // Dialect groups other than 0, by ascending number.
  const std::vector<DialectGroup>& Groups() const;
  // The number of dialect groups other than 0.
  int32_t GroupCount() const;
  // The dialect number of a group name, or -1. Digits name the group of
  // that number (0 the whole match), named or not, as "\1" in the pattern
  // does.
  int32_t GroupNumberFromName(std::string_view name) const;
  bool IsJit() const;

  // The deadline of every match call unless a Regex sets its own.
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // The text itself when it is well-formed UTF-8, else a copy in `scratch`
  // with each ill-formed sequence replaced by U+FFFD.
  static std::string_view ValidText(std::string_view text, std::string& scratch);

 private:
  struct Variant;
  struct Code;
  struct State;
  Regex(std::shared_ptr<const Code> code);
  int Run(std::string_view subject, size_t start, bool ascii);
  static bool IsAscii(std::string_view text);

  std::shared_ptr<const Code> code_;
  std::unique_ptr<State> state_;
};

}  // namespace tarnik::core
