/*
 * Scans single constructs of a regular expression in UTF-8 text, by byte index. ReadEscape,
 * ReadQuantifier and ReadLiteral move the caller's index past what they read, while ClassEnd,
 * OpenGroup and SkipGroup leave it alone and return positions. Callers must stand on the
 * construct's first character, since most functions do not check it. SkipGroup builds on ClassEnd
 * and OpenGroup so that brackets inside classes and escapes do not upset its count.
 */
#include "core/search/regex_syntax.h"

#include "core/text/text_encoding.h"
#include "core/search/unicode_char.h"

namespace tarnik::core {

namespace {

// '{' counts even when no valid count follows, so "a{x}" is reported as malformed and not read as
// plain text.
bool IsQuantifierChar(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// Reads a decimal integer with optional white space around it and a sign.
bool ParseInt(std::string_view s, int64_t& value) {
  size_t a = 0, b = s.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  if (a == b) return false;
  bool negative = false;
  if (s[a] == '+' || s[a] == '-') {
    negative = s[a] == '-';
    ++a;
  }
  if (a == b) return false;
  int64_t v = 0;
  for (size_t k = a; k < b; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
    // Checked after each digit, so the value cannot overflow however long the input. 2147483648
    // passes here because it is valid with a minus sign; the test after the loop rejects it
    // without one.
    if (v > 2147483648LL) return false;
  }
  v = negative ? -v : v;
  if (v > 2147483647LL) return false;
  value = v;
  return true;
}

// With i just past "\<" or "\'": the index after the closer of a group
// number or name that follows, or -1 when none does.
int64_t BackReferenceEnd(std::string_view text, int64_t i, char close) {
  const int64_t n = static_cast<int64_t>(text.size());
  char32_t c;
  if (i >= n || utf8::DecodeOne(text, static_cast<size_t>(i), c) == 0) return -1;
  int64_t k = i;
  // A leading digit commits to a number: in "1a>" the scan stops at the 'a', which is not the
  // closer, and the answer is -1.
  if (c >= '0' && c <= '9') {
    while (k < n && text[k] >= '0' && text[k] <= '9') ++k;
  } else {
    for (int len; k < n && (len = utf8::DecodeOne(text, static_cast<size_t>(k), c)) > 0 && UnicodeChar::IsWordChar(c);)
      k += len;
    // No word character at all, as in "\<=", means there is no name and so no back-reference.
    if (k == i) return -1;
  }
  return k < n && text[k] == close ? k + 1 : -1;
}

}  // namespace

// Never less than 1, so loops that step by it advance even over ill-formed bytes.
int RegexSyntax::CharLength(std::string_view text, int64_t i) {
  char32_t cp;
  int n = utf8::DecodeOne(text, static_cast<size_t>(i), cp);
  return n > 0 ? n : 1;
}

int64_t RegexSyntax::Utf16Length(std::string_view text) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    int n = utf8::DecodeOne(text, i, cp);
    if (n == 0) n = 1;
    // Four-byte characters need a surrogate pair, so they count as two units; an ill-formed byte
    // counts as one.
    units += (n == 4) ? 2 : 1;
    i += static_cast<size_t>(n);
  }
  return units;
}

// Returns the index of the ']' that closes the class opened at i, or -1 when there is none.
int64_t RegexSyntax::ClassEnd(std::string_view text, int64_t i) {
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t k = i + 1;
  if (k < n && text[k] == '^') ++k;
  // A ']' in first place, also after '^', is a member: "[]a]" ends at index 3, not 1.
  if (k < n && text[k] == ']') ++k;
  while (k < n) {
    char c = text[k];
    if (c == '\\') {
      // Steps over the whole escaped character, so "\]" does not end the class. A trailing
      // backslash pushes k past the end and leads to -1.
      k += 1 + (k + 1 < n ? CharLength(text, k + 1) : 1);
      continue;
    }
    if (c == '[' && k + 1 < n && text[k + 1] == ':') {
      size_t close = text.find(":]", static_cast<size_t>(k + 2));
      // Without a ":]" further on, the '[' is an ordinary member and only that character is
      // passed.
      k = close == std::string_view::npos ? k + 1 : static_cast<int64_t>(close) + 2;
      continue;
    }
    // A subtracted class is nested, so its own ']' must not close the outer one. In
    // "[a-z-[aeiou]]" the inner call returns 11, and the scan goes on to find the real end at 12.
    if (c == '-' && k + 1 < n && text[k + 1] == '[') {
      int64_t inner = ClassEnd(text, k + 1);
      if (inner < 0) return -1;
      k = inner + 1;
      continue;
    }
    if (c == ']') return k;
    ++k;
  }
  return -1;
}

GroupOpening RegexSyntax::OpenGroup(std::string_view text, int64_t i) {
  const int64_t n = static_cast<int64_t>(text.size());
  if (i + 1 >= n || text[i + 1] != '?') return {GroupKind::Capturing, i + 1};
  if (i + 2 >= n) return {};
  char c = text[i + 2];
  switch (c) {
    case ':':
      return {GroupKind::NonCapturing, i + 3};
    case '>':
      return {GroupKind::Atomic, i + 3};
    case '=':
    case '!':
      return {GroupKind::Lookaround, i + 3};
    case '<':
      // Must come before the name search, or the '=' or '!' of a lookbehind would be taken for the
      // start of a group name.
      if (i + 3 < n && (text[i + 3] == '=' || text[i + 3] == '!')) return {GroupKind::Lookaround, i + 4};
      [[fallthrough]];
    case '\'': {
      char close = c == '<' ? '>' : '\'';
      size_t end = text.find(close, static_cast<size_t>(i + 3));
      if (end == std::string_view::npos) return {};
      return {GroupKind::Named, static_cast<int64_t>(end) + 1};
    }
    default:
      return {};
  }
}

// Returns the index just past the ')' that matches the '(' at i, or -1. In "(a[)]\))" the class
// and the escape each hide a parenthesis, so the answer is 8.
int64_t RegexSyntax::SkipGroup(std::string_view text, int64_t i) {
  const int64_t n = static_cast<int64_t>(text.size());
  int depth = 0;
  int64_t k = i;
  while (k < n) {
    char c = text[k];
    if (c == '\\') {
      k += 1 + (k + 1 < n ? CharLength(text, k + 1) : 1);
      continue;
    }
    if (c == '[') {
      int64_t end = ClassEnd(text, k);
      if (end < 0) return -1;
      k = end + 1;
      continue;
    }
    if (c == '(') {
      if (OpenGroup(text, k).Kind == GroupKind::Unsupported) return -1;
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return k + 1;
    }
    ++k;
  }
  return -1;
}

EscapeRead RegexSyntax::ReadEscape(std::string_view text, int64_t& i) {
  const int64_t n = static_cast<int64_t>(text.size());
  if (i + 1 >= n) {
    i = n;
    return {};
  }
  char32_t c;
  int len = utf8::DecodeOne(text, static_cast<size_t>(i + 1), c);
  if (len == 0) {
    // An ill-formed byte stands for U+FFFD, which is not a letter.
    i += 2;
    // Required still gives no list containing this character, because IsByteSafe refuses it.
    return {EscapeKind::Literal, "\xEF\xBF\xBD"};
  }
  int64_t at = i + 1;
  i = at + len;
  if (c >= 0x10000) return {EscapeKind::NonLiteral, {}};
  bool letter = UnicodeChar::IsLetter(c);
  bool digit = UnicodeChar::IsDecimalDigit(c);
  // "\<name>" and "\'name'" (or a number in place of the name) are
  // back-references; anything else after "\<" or "\'" leaves the plain
  // character, exactly as the engine reads it.
  if (c == '<' || c == '\'') {
    // The index already stands past the '<' or quote. On failure it stays there, so what follows
    // is read as ordinary pattern text.
    int64_t end = BackReferenceEnd(text, i, c == '<' ? '>' : '\'');
    if (end < 0) return {EscapeKind::Literal, std::string(1, static_cast<char>(c))};
    i = end;
    return {EscapeKind::NonLiteral, {}};
  }
  // Letters, digits and '_' may have a special meaning after a backslash; any other character
  // stands for itself, so "\." gives ".".
  if (!letter && !digit && c != '_') return {EscapeKind::Literal, std::string(text.substr(at, len))};
  if (c == 't') return {EscapeKind::Literal, "\t"};
  // The braced or quoted part is consumed too, or the name in "\p{L}" would be read as pattern
  // text.
  if ((c == 'p' || c == 'P' || c == 'k') && i < n && (text[i] == '{' || text[i] == '<' || text[i] == '\'')) {
    char close = text[i] == '{' ? '}' : text[i] == '<' ? '>' : '\'';
    size_t end = text.find(close, static_cast<size_t>(i + 1));
    if (end == std::string_view::npos) {
      i = n;
      return {};
    }
    i = static_cast<int64_t>(end) + 1;
    return {EscapeKind::NonLiteral, {}};
  }
  // Number of bytes that belong to the escape. They are skipped without being decoded, so "\x41"
  // breaks a run of literals although it names one character.
  int skip = c == 'x' ? 2 : c == 'u' ? 4 : c == 'c' ? 1 : 0;
  if (skip) {
    if (i + skip > n) {
      i = n;
      return {};
    }
    i += skip;
    return {EscapeKind::NonLiteral, {}};
  }
  if (c >= '0' && c <= '9') {
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return {EscapeKind::NonLiteral, {}};
  }
  return {EscapeKind::NonLiteral, {}};
}

QuantifierRead RegexSyntax::ReadQuantifier(std::string_view text, int64_t& i) {
  const int64_t n = static_cast<int64_t>(text.size());
  QuantifierRead q;
  if (i >= n || !IsQuantifierChar(text[i])) return q;
  q.Present = true;
  char c = text[i];
  if (c == '*' || c == '?') {
    q.Minimum = 0;
    ++i;
  } else if (c == '+') {
    q.Minimum = 1;
    ++i;
  } else {
    size_t close = text.find('}', static_cast<size_t>(i + 1));
    if (close == std::string_view::npos) {
      q.Malformed = true;
      return q;
    }
    std::string_view inside = text.substr(static_cast<size_t>(i + 1), close - static_cast<size_t>(i + 1));
    // Only the lower bound is used: "{2,5}" gives 2. Without a comma the whole content is the
    // number, and "{,5}" is malformed because nothing stands before the comma.
    size_t comma = inside.find(',');
    int64_t v = 0;
    if (!ParseInt(inside.substr(0, comma), v) || v < 0) {
      q.Malformed = true;
      return q;
    }
    q.Minimum = v;
    i = static_cast<int64_t>(close) + 1;
  }
  // A lazy or possessive mark belongs to the quantifier. Left unread, the '?' of "a+?" would look
  // to ParseSequence like a quantifier with nothing to repeat.
  if (i < n && (text[i] == '+' || text[i] == '?')) ++i;
  return q;
}

std::optional<std::string> RegexSyntax::ReadLiteral(std::string_view text, int64_t& i) {
  char32_t c;
  int len = utf8::DecodeOne(text, static_cast<size_t>(i), c);
  // The index moves on even when no literal is returned, so the caller cannot stall on a bad byte.
  if (len == 0) {
    ++i;
    return std::nullopt;
  }
  int64_t at = i;
  i += len;
  if (len == 4) {
    // A pair of UTF-16 units: a quantifier after it would repeat half of it
    // in the dialect, so it is not a literal then.
    if (i < static_cast<int64_t>(text.size()) && IsQuantifierChar(text[i])) return std::nullopt;
  }
  return std::string(text.substr(at, len));
}

bool RegexSyntax::IsByteSafe(std::string_view text) {
  if (!utf8::IsValid(text)) return false;
  // U+FFFD is valid UTF-8 but is refused, since ReadEscape also returns it in place of an
  // ill-formed byte, and the two cannot be told apart here.
  return text.find("\xEF\xBF\xBD") == std::string_view::npos;
}

}  // namespace tarnik::core
