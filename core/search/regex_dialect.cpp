/*
 * Rewrites named groups and decides whether a user pattern is acceptable. Normalize copies the
 * pattern in one pass and tracks where free spacing is on, because that decides whether a "#"
 * starts a comment; a stack holds the setting to return to at each closing parenthesis. Check
 * looks for POSIX class names first, then compiles the normalized pattern and drops the result, so
 * the verdict is that of Regex itself. A refusal is built in Japanese and English side by side,
 * with a replacement from the two constant tables when one fits.
 */
#include "core/search/regex_dialect.h"

#include <vector>

#include "core/search/regex.h"
#include "core/search/regex_syntax.h"
#include "runtime/ascii.h"

namespace tarnik::core {

namespace {

struct PosixClass {
  std::string_view name, ascii, unicode;
};

// Check looks rows up by name. A row whose last column is empty gets the ASCII advice alone,
// without the part about other scripts.
constexpr PosixClass kPosix[] = {
    {"alpha", "[A-Za-z]", "\\p{L}"},
    {"digit", "[0-9]", "\\d"},
    {"alnum", "[A-Za-z0-9]", "[\\p{L}\\p{N}]"},
    {"space", "[ \\t\\r\\n\\f\\v]", "\\s"},
    {"upper", "[A-Z]", "\\p{Lu}"},
    {"lower", "[a-z]", "\\p{Ll}"},
    {"punct", "[!-/:-@\\[-`{-~]", "\\p{P}"},
    {"xdigit", "[0-9A-Fa-f]", ""},
    {"word", "[A-Za-z0-9_]", "\\w"},
    {"blank", "[ \\t]", ""},
    {"cntrl", "[\\x00-\\x1F\\x7F]", ""},
    {"graph", "[!-~]", ""},
    {"print", "[ -~]", ""},
};

struct ScriptHint {
  std::string_view name, suggestion, ja, en;
};

// Why the block names stop short of the later CJK extensions.
constexpr std::string_view kHanReasonJa = "（ブロック名で表せるのは U+FFFF までの文字だけのため）";
constexpr std::string_view kHanReasonEn = " (block names cover only characters up to U+FFFF)";

// The names are compared with the property the engine did not know, ignoring ASCII case. The last
// two columns say how the suggested block differs from the script.
constexpr ScriptHint kScripts[] = {
    {"Han", "\\p{IsCJKUnifiedIdeographs}",
     "漢字の主な範囲。々・〇・拡張A（㐀 など）も含めるなら "
     "[\\p{IsCJKUnifiedIdeographs}\\p{IsCJKUnifiedIdeographsExtensionA}\\p{IsCJKCompatibilityIdeographs}々〇]。"
     "拡張B 以降はこのブロック指定の書き方では含められません",
     "the main range of kanji; to also cover 々 〇 and Extension A (㐀 etc.) use "
     "[\\p{IsCJKUnifiedIdeographs}\\p{IsCJKUnifiedIdeographsExtensionA}\\p{IsCJKCompatibilityIdeographs}々〇]; "
     "Extension B and later cannot be covered by these block names"},
    {"Hiragana", "\\p{IsHiragana}", "ほぼ同じ範囲", "almost the same range"},
    {"Katakana", "\\p{IsKatakana}", "半角カナは含みません。含めるなら [\\p{IsKatakana}ｦ-ﾟ]",
     "half-width kana are not included; use [\\p{IsKatakana}ｦ-ﾟ] for them"},
    {"Hangul", "\\p{IsHangulSyllables}", "音節だけ（字母は含みません）", "syllables only (not jamo)"},
    {"Latin", "\\p{IsBasicLatin}", "ASCII だけ（アクセント付きの文字は含みません）",
     "ASCII only (not accented letters)"},
    {"Greek", "\\p{IsGreek}", "近い範囲", "a close range"},
    {"Cyrillic", "\\p{IsCyrillic}", "近い範囲", "a close range"},
    {"Arabic", "\\p{IsArabic}", "近い範囲", "a close range"},
    {"Thai", "\\p{IsThai}", "近い範囲", "a close range"},
};

// The first "[:" + lower-case ASCII letters + ":]" in the pattern.
std::optional<std::string> FindPosixClass(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '[' || p[i + 1] != ':') continue;
    size_t k = i + 2;
    while (k < p.size() && p[k] >= 'a' && p[k] <= 'z') ++k;
    // In "x[[:blank:]]" the opening is found at i = 2, k stops at 9, and the five characters from
    // 4 are the name. An upper-case letter stops k at once, so "[[:Alpha:]]" is not reported.
    if (k > i + 2 && k + 1 < p.size() && p[k] == ':' && p[k + 1] == ']') return std::string(p.substr(i + 2, k - i - 2));
  }
  return std::nullopt;
}

// An inline option group at i ("(?" letters and "-" then ")" or ":"): its
// length, whether it ends with ":", and its effect on free spacing.
struct OptionGroup {
  size_t length = 0;
  bool scoped = false;
  int x = -1;  // -1 untouched, 0 off, 1 on
};

std::optional<OptionGroup> ReadOptionGroup(std::string_view p, size_t i) {
  if (i + 2 >= p.size() || p[i] != '(' || p[i + 1] != '?') return std::nullopt;
  OptionGroup g;
  bool off = false, letter = false;
  size_t k = i + 2;
  for (; k < p.size(); ++k) {
    char c = p[k];
    if (c == '-') {
      off = true;
    } else if (c == 'i' || c == 'm' || c == 'n' || c == 's' || c == 'x') {
      letter = true;
      // The sign seen so far decides: "(?x)" gives 1, "(?i-x)" gives 0, and "(?i)" leaves -1.
      if (c == 'x') g.x = off ? 0 : 1;
    } else {
      break;
    }
  }
  // "(?:" has no option letter, so it is left to the caller as an ordinary group.
  if (!letter || k >= p.size() || (p[k] != ')' && p[k] != ':')) return std::nullopt;
  g.scoped = p[k] == ':';
  g.length = k + 1 - i;
  return g;
}

}  // namespace

std::string RegexDialect::Normalize(std::string_view p) {
  if (p.find("(?P<") == std::string_view::npos) return std::string(p);
  std::string out;
  out.reserve(p.size());
  bool x = false;
  std::vector<bool> stack;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    // Escapes come first so that "\(", "\[" and "\#" open nothing. The character after the
    // backslash is copied with all its bytes, never split.
    if (c == '\\' && i + 1 < p.size()) {
      size_t n = 1 + static_cast<size_t>(RegexSyntax::CharLength(p, static_cast<int64_t>(i + 1)));
      out.append(p.substr(i, n));
      i += n;
      continue;
    }
    // This has to precede the class test: a bracket inside a comment must not swallow the text
    // that follows the line.
    if (x && c == '#') {
      size_t end = p.find('\n', i);
      end = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {
      int64_t end = RegexSyntax::ClassEnd(p, static_cast<int64_t>(i));
      // An unclosed class falls through and its bracket is copied as one character; the compiler
      // reports the error later.
      if (end >= 0) {
        out.append(p.substr(i, static_cast<size_t>(end) + 1 - i));
        i = static_cast<size_t>(end) + 1;
        continue;
      }
    }
    // A comment ends at the first ")" whatever it contains, so nothing is pushed for it.
    if (c == '(' && p.substr(i, 3) == "(?#") {
      size_t end = p.find(')', i);
      end = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') {
      if (auto g = ReadOptionGroup(p, i)) {
        // "(?x:" opens a group and saves the outer setting. "(?x)" opens none: it changes the
        // setting until the enclosing group closes and restores its own.
        if (g->scoped) stack.push_back(x);
        if (g->x >= 0) x = g->x == 1;
        out.append(p.substr(i, g->length));
        i += g->length;
        continue;
      }
      stack.push_back(x);
      if (p.substr(i, 4) == "(?P<") {
        out += "(?<";
        i += 4;
      } else {
        out += '(';
        ++i;
      }
      continue;
    }
    if (c == ')') {
      // A surplus ")" finds the stack empty and is just copied, again for the compiler to refuse.
      if (!stack.empty()) {
        x = stack.back();
        stack.pop_back();
      }
      out += ')';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<MessagePair> RegexDialect::Check(std::string_view pattern, bool ignore_case) {
  // This test cannot wait for the compiler, which would accept "[[:alpha:]]" with another meaning
  // and raise nothing.
  if (auto name = FindPosixClass(pattern)) {
    std::string ja = "[[:" + *name + ":]] のような POSIX 文字クラスは使えません（別の意味で探してしまいます）";
    std::string en = "POSIX classes such as [[:" + *name + ":]] are not supported (they would mean something else)";
    for (const auto& pc : kPosix) {
      if (pc.name != *name) continue;
      ja += "。" + std::string(pc.ascii) + " を使ってください（ASCII の範囲";
      en += ". Use " + std::string(pc.ascii) + " instead (the same ASCII range";
      if (!pc.unicode.empty()) {
        ja += "。日本語なども含めるなら " + std::string(pc.unicode);
        en += "; to include Japanese and other scripts, use " + std::string(pc.unicode);
      }
      ja += "）";
      en += ")";
    }
    return MessagePair{ja, en};
  }
  try {
    RegexOptions options;
    options.IgnoreCase = ignore_case;
    Regex compiled(Normalize(pattern), options);
    return std::nullopt;
  } catch (const RegexParseError& e) {
    std::string ja = std::string("正規表現が正しくありません: ") + e.what();
    std::string en = std::string("Invalid regular expression: ") + e.what();
    // The property is echoed as typed, so "\p{han}" gets the Han advice but shows "han". A name in
    // no row keeps the plain engine message.
    if (e.Kind() == RegexErrorKind::UnknownProperty) {
      for (const auto& s : kScripts) {
        if (!EqualsIgnoreAsciiCase(s.name, e.Property())) continue;
        std::string j(s.ja), n(s.en);
        if (s.name == "Han") {
          j += kHanReasonJa;
          n += kHanReasonEn;
        }
        ja += "（\\p{" + e.Property() + "} は使えません。" + std::string(s.suggestion) + " を使ってください。" + j + "）";
        en += " (\\p{" + e.Property() + "} is not supported; use " + std::string(s.suggestion) + ": " + n + ")";
      }
    }
    return MessagePair{ja, en};
  }
}

}  // namespace tarnik::core
