// Unicode character classes the pattern analyses need (is this a letter, a
// decimal digit, a word character of the dialect). Answers come from the
// expression engine's own Unicode tables, so they agree with what it matches.
#pragma once

namespace tarnik::core {

class UnicodeChar {
 public:
  // Any letter category: Lu, Ll, Lt, Lm, Lo.
  static bool IsLetter(char32_t cp);
  // Nd.
  static bool IsDecimalDigit(char32_t cp);
  // The dialect's word characters: letters, non-spacing marks, decimal digits
  // and connector punctuation.
  static bool IsWordChar(char32_t cp);
};

}  // namespace tarnik::core
