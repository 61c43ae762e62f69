/*
 * Turns an expression into small sets of byte strings, one of which has to occur wherever the
 * expression matches. Candidates normalizes the pattern, walks its top-level items once from left
 * to right, and keeps the needles of an item whose quantifier demands at least one occurrence.
 * Plain characters and literal escapes go through Clue, bracket classes through ClassNeedles, and
 * groups are stepped over whole. Syntax it cannot judge ends the walk with nothing, since a wrong
 * needle would hide real matches.
 */
#include "core/search/regex_clues.h"

#include <algorithm>

#include "core/search/regex_dialect.h"
#include "core/search/regex_syntax.h"
#include "core/text/text_encoding.h"
#include "core/search/unicode_char.h"

namespace tarnik::core {

namespace {

// One member of a class at i, or -1 when it cannot be turned into a needle.
int64_t ReadClassChar(std::string_view text, int64_t& i, int64_t to) {
  char32_t c;
  int len = utf8::DecodeOne(text, static_cast<size_t>(i), c);
  // An inner bracket starts a subtraction or a POSIX-like name, so the members cannot be listed
  // one by one.
  if (len == 0 || c == '[' || c >= 0x10000) {
    i += len == 0 ? 1 : len;
    return -1;
  }
  i += len;
  if (c != '\\') return c;
  if (i >= to) return -1;
  char32_t e;
  int elen = utf8::DecodeOne(text, static_cast<size_t>(i), e);
  if (elen == 0) return -1;
  i += elen;
  // An escaped letter or digit may stand for a whole set, as \d does, so all but \t are refused.
  if (UnicodeChar::IsLetter(e) || UnicodeChar::IsDecimalDigit(e) || e == '_') return e == 't' ? '\t' : -1;
  if (e >= 0x10000) return -1;
  return e;
}

std::string NeedleOf(char32_t u) {
  std::string n;
  if (u < 0x80) {
    n += static_cast<char>(u);
  } else if (u < 0x800) {
    n += static_cast<char>(0xC0 | (u >> 6));
  } else {
    n += static_cast<char>(0xE0 | (u >> 12));
    n += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  }
  return n;
}

}  // namespace

std::optional<NeedleSet> RegexClues::Clue(std::string_view text) {
  if (!RegexSyntax::IsByteSafe(text)) return std::nullopt;
  return NeedleSet{std::string(text)};
}

std::optional<NeedleSet> RegexClues::ClassNeedles(std::string_view text, int64_t from, int64_t to) {
  if (from < to && text[from] == '^') return std::nullopt;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  int64_t i = from;
  while (i < to) {
    int64_t a = ReadClassChar(text, i, to);
    if (a < 0) return std::nullopt;
    int64_t b = a;
    // A hyphen right before the end is a member itself, so "[a-]" gives the needles "a" and "-".
    if (i + 1 < to && text[i] == '-') {
      ++i;
      b = ReadClassChar(text, i, to);
      if (b < 0 || b < a) return std::nullopt;
    }
    ranges.emplace_back(static_cast<char32_t>(a), static_cast<char32_t>(b));
  }
  if (ranges.empty()) return std::nullopt;
  // Ill-formed bytes match as U+FFFD without containing its encoding, so such a class could match
  // where no needle occurs.
  for (auto [a, b] : ranges)
    if (a <= 0xFFFD && 0xFFFD <= b) return std::nullopt;
  NeedleSet set;
  for (auto [a, b] : ranges) {
    // Characters above ASCII share leading bytes: U+3041 to U+3093 needs just E3 81 and E3 82,
    // while [a-e] needs five needles and is given up.
    for (char32_t u = a; u <= b; ++u) {
      std::string n = NeedleOf(u);
      if (std::find(set.begin(), set.end(), n) == set.end()) {
        set.push_back(n);
        if (set.size() > 4) return std::nullopt;
      }
    }
  }
  return set;
}

std::optional<std::vector<NeedleSet>> RegexClues::Candidates(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  std::string text = RegexDialect::Normalize(pattern);
  std::vector<NeedleSet> result;
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    char c = text[i];
    std::optional<NeedleSet> set;
    if (c == '.' || c == '^' || c == '$') {
      ++i;
    } else if (c == '(') {
      if (RegexSyntax::OpenGroup(text, i).Kind == GroupKind::Unsupported) return std::nullopt;
      int64_t end = RegexSyntax::SkipGroup(text, i);
      if (end < 0) return std::nullopt;
      i = end;
    } else if (c == ')' || c == '*' || c == '+' || c == '?' || c == '{' || c == '|') {
      // A top-level "|" leaves no single item that must occur.
      return std::nullopt;
    } else if (c == '[') {
      int64_t end = RegexSyntax::ClassEnd(text, i);
      if (end < 0) return std::nullopt;
      set = ClassNeedles(text, i + 1, end);
      i = end + 1;
    } else if (c == '\\') {
      EscapeRead e = RegexSyntax::ReadEscape(text, i);
      if (e.Kind == EscapeKind::Malformed) return std::nullopt;
      if (e.Kind == EscapeKind::Literal) set = Clue(e.Literal);
    } else {
      if (auto lit = RegexSyntax::ReadLiteral(text, i)) set = Clue(*lit);
    }
    // Minimum is 1 when no quantifier follows, so "ab*c" yields "a" and "c".
    QuantifierRead q = RegexSyntax::ReadQuantifier(text, i);
    if (q.Malformed) return std::nullopt;
    if (set && !set->empty() && q.Minimum >= 1) result.push_back(*set);
  }
  return result;
}

}  // namespace tarnik::core
