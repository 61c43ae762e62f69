/*
 * Answers category questions about single code points. ASCII is decided by plain comparisons;
 * anything else is encoded as UTF-8 and matched against a one-character PCRE2 pattern, compiled on
 * first use and kept for the life of the process.
 */
#include "core/search/unicode_char.h"

// Must precede the include, since it selects the 8-bit functions behind the generic names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "core/text/text_encoding.h"

namespace tarnik::core {

namespace {

class Classifier {
 public:
  explicit Classifier(const char* pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &err, &off, nullptr);
  }
  ~Classifier() { pcre2_code_free(code_); }
  bool Matches(char32_t cp) const {
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form; a pattern that failed to
    // compile also answers false.
    if (!code_ || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    std::string buf;
    utf8::Append(buf, cp);
    // Match data is written during a match, so each call makes its own and threads can share the
    // compiled pattern.
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(buf.data()), buf.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

}  // namespace

bool UnicodeChar::IsLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  static const Classifier c("\\A\\p{L}\\z");
  return c.Matches(cp);
}

bool UnicodeChar::IsDecimalDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  static const Classifier c("\\A\\p{Nd}\\z");
  return c.Matches(cp);
}

bool UnicodeChar::IsWordChar(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  // The same classes as RegexTranslator::kWordClassBody; change both together.
  static const Classifier c("\\A[\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}]\\z");
  return c.Matches(cp);
}

}  // namespace tarnik::core
