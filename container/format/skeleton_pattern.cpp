/*
 * Turns a literal or a restricted regular expression into an RE2 expression and derives one
 * verdict per line shape from it. ForLiteral escapes the symbols directly, while ForRegex runs
 * Grammar, a recursive-descent parser that writes the translated expression as it accepts the
 * input. Both end in Compile, and a refusal at any stage gives an empty optional. Decide then
 * searches a shape with the compiled expression and answers Undecided where a miss on the shape
 * proves nothing about the line.
 */
#include "container/format/skeleton_pattern.h"

#include <re2/re2.h>

#include <cstdio>

namespace tarnik::qor::skeleton {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsMeta(char c) {
  switch (c) {
    case '\\': case '.': case '^': case '$': case '|': case '?': case '*': case '+':
    case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Emits one symbol so that the engine takes it literally wherever it stands.
void EmitSymbol(std::string& out, char c) {
  if (c == '\t') {
    out += "\\t";
    return;
  }
  char buf[8];
  // The step through unsigned char keeps the value at two hex digits; '.' becomes \x2E and loses
  // its special meaning.
  std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
  out += buf;
}

// Recursive-descent check of the shape grammar; on acceptance `out` holds the
// same expression in the linear-time engine's syntax.
class Grammar {
 public:
  explicit Grammar(std::string_view p) : p_(p) {}

  bool Parse() {
    if (p_.empty()) return false;
    // Alternation stops without an error at a ')' that no group opened, so the position check is
    // what rejects "-)".
    return Alternation() && pos_ == p_.size();
  }
  std::string out;
  bool digit_mark = false;

 private:
  // Each open group adds a round of nested calls, so this limit bounds the stack a pattern can
  // use.
  static constexpr int kMaxDepth = 100;

  bool AtEnd() const { return pos_ >= p_.size(); }
  // Past the end this returns NUL, which is not a symbol, so the parser refuses it as an atom.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }
  bool Has(size_t ahead) const { return pos_ + ahead < p_.size(); }

  bool Alternation() {
    if (!Sequence()) return false;
    while (!AtEnd() && Peek() == '|') {
      ++pos_;
      out += '|';
      if (!Sequence()) return false;
    }
    return true;
  }

  bool Sequence() {
    // The loop may run zero times, which makes empty branches such as the one in "(|-)" valid.
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      char c = Peek();
      // Anchors skip Quantifier, so in "^*" the star is read as an atom and refused.
      if (c == '^' || c == '$') {
        out += c;
        ++pos_;
        continue;
      }
      if (!Atom() || !Quantifier()) return false;
    }
    return true;
  }

  bool Atom() {
    char c = Peek();
    if (c == '(') {
      if (++depth_ > kMaxDepth) return false;
      ++pos_;
      // Only "(" and "(?:" open a group, and both are written as non-capturing; "(?=" and the like
      // are refused.
      if (Peek() == '?') {
        if (Peek(1) != ':') return false;
        pos_ += 2;
      }
      out += "(?:";
      if (!Alternation()) return false;
      if (AtEnd() || Peek() != ')') return false;
      ++pos_;
      out += ')';
      --depth_;
      return true;
    }
    if (c == '[') return Class();
    if (c == '\\') return Escape();
    // Letters and digits fail IsSymbol, and a bare metacharacter must be escaped to count as a
    // literal.
    if (!SkeletonPattern::IsSymbol(static_cast<unsigned char>(c)) || IsMeta(c)) return false;
    EmitSymbol(out, c);
    ++pos_;
    return true;
  }

  // A backslash and one more character: \d, \t or an escaped symbol. `digits`
  // is how \d is written where the escape stands (a class or a class item).
  bool EscapeItem(const char* digits) {
    if (!Has(1)) return false;
    char e = Peek(1);
    if (e == 'd') {
      out += digits;
      // Decide uses this mark to turn some misses into Undecided.
      digit_mark = true;
    } else if (e == 't') {
      out += "\\t";
    } else if (SkeletonPattern::IsSymbol(static_cast<unsigned char>(e))) {
      EmitSymbol(out, e);
    } else {
      return false;
    }
    pos_ += 2;
    return true;
  }

  bool Escape() { return EscapeItem("[0-9]"); }

  bool Class() {
    ++pos_;  // '['
    // A negated class would also match letters, which are outside what this grammar can judge.
    if (Peek() == '^') return false;
    out += '[';
    int items = 0;
    for (;;) {
      if (AtEnd()) return false;
      char c = Peek();
      if (c == ']') {
        // A ']' in first place closes the class rather than standing for itself, so "[]" is
        // refused.
        if (items == 0) return false;
        ++pos_;
        out += ']';
        return true;
      }
      if (c == '\\') {
        if (!EscapeItem("0-9")) return false;
      } else if (c == '0' && Peek(1) == '-' && Peek(2) == '9' && Has(2)) {
        // This is the one range allowed, and unlike \d it does not set digit_mark. In "[0-5]" the
        // '0' falls through to the symbol test and fails there.
        out += "0-9";
        pos_ += 3;
      } else if (c == '-') {
        // A hyphen is literal only as the first or last item: "[.-]" passes, while "[.-/]" would
        // be a range and is refused.
        if (items != 0 && !(Has(1) && Peek(1) == ']')) return false;
        EmitSymbol(out, c);
        ++pos_;
      } else if (c == '[' || !SkeletonPattern::IsSymbol(static_cast<unsigned char>(c))) {
        return false;
      } else {
        EmitSymbol(out, c);
        ++pos_;
      }
      ++items;
    }
  }

  // Reads 1 to 6 decimal digits.
  bool Number(int64_t& value) {
    size_t start = pos_;
    value = 0;
    while (!AtEnd() && IsDigit(Peek())) {
      value = value * 10 + (Peek() - '0');
      ++pos_;
    }
    size_t n = pos_ - start;
    // RE2 has a lower repeat limit of its own, so "-{2000}" passes here and is refused in Compile.
    return n >= 1 && n <= 6;
  }

  bool Quantifier() {
    if (AtEnd()) return true;
    char c = Peek();
    if (c == '*' || c == '+' || c == '?') {
      out += c;
      ++pos_;
    } else if (c == '{') {
      size_t begin = pos_;
      ++pos_;
      int64_t n = 0, m = 0;
      // "{3}", "{3,}" and "{3,5}" pass; "{,3}" fails here for lack of a first number, and "{3,2}"
      // fails because its bounds are reversed.
      if (!Number(n)) return false;
      if (Peek() == ',') {
        ++pos_;
        if (Peek() != '}') {
          if (!Number(m) || m < n) return false;
        }
      }
      if (AtEnd() || Peek() != '}') return false;
      ++pos_;
      out.append(p_.substr(begin, pos_ - begin));
    } else {
      return true;
    }
    if (Peek() == '?' && !AtEnd()) {
      out += '?';
      ++pos_;
    }
    // A second quantifier on the same atom is refused, as in "-++" or "-{2}{3}"; only the '?'
    // consumed above may follow.
    if (!AtEnd()) {
      char next = Peek();
      if (next == '*' || next == '+' || next == '?' || next == '{') return false;
    }
    return true;
  }

  std::string_view p_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

SkeletonPattern::SkeletonPattern(std::unique_ptr<re2::RE2> regex, std::string compiled, bool digit_mark)
    : regex_(std::move(regex)), compiled_(std::move(compiled)), digit_mark_(digit_mark) {}
SkeletonPattern::~SkeletonPattern() = default;
SkeletonPattern::SkeletonPattern(SkeletonPattern&&) noexcept = default;
SkeletonPattern& SkeletonPattern::operator=(SkeletonPattern&&) noexcept = default;

bool SkeletonPattern::IsSymbol(uint32_t c) {
  if (c == '\t') return true;
  if (c < 0x20 || c > 0x7E) return false;
  char ch = static_cast<char>(c);
  return !IsLetter(ch) && !IsDigit(ch);
}

std::optional<SkeletonPattern> SkeletonPattern::Compile(std::string compiled, bool digit_mark) {
  re2::RE2::Options options;
  // Latin-1 makes RE2 treat each byte as one character, so shapes and patterns need not be valid
  // UTF-8.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_case_sensitive(true);
  auto regex = std::make_unique<re2::RE2>(compiled, options);
  if (!regex->ok()) return std::nullopt;
  return SkeletonPattern(std::move(regex), std::move(compiled), digit_mark);
}

std::optional<SkeletonPattern> SkeletonPattern::ForLiteral(std::string_view literal) {
  if (literal.empty()) return std::nullopt;
  std::string compiled;
  for (char c : literal) {
    if (!IsSymbol(static_cast<unsigned char>(c))) return std::nullopt;
    EmitSymbol(compiled, c);
  }
  return Compile(std::move(compiled), false);
}

std::optional<SkeletonPattern> SkeletonPattern::ForRegex(std::string_view pattern, bool clear_digit_mark) {
  Grammar grammar(pattern);
  if (!grammar.Parse()) return std::nullopt;
  // With clear_digit_mark the caller drops the mark, and a miss on a complete shape is then a
  // plain NoMatch.
  return Compile(std::move(grammar.out), grammar.digit_mark && !clear_digit_mark);
}

SkeletonVerdict SkeletonPattern::Decide(std::string_view skeleton, bool truncated) const {
  if (truncated) {
    // The appended letter keeps "$" from matching where the shape was cut.
    std::string text;
    text.reserve(skeleton.size() + 1);
    text.append(skeleton);
    text += 'a';
    // A miss says nothing about the part that was cut off, so it is Undecided and not NoMatch. For
    // example, "-$" does not match the cut shape "--", because the text searched is "--a".
    return re2::RE2::PartialMatch(text, *regex_) ? SkeletonVerdict::Match : SkeletonVerdict::Undecided;
  }
  if (re2::RE2::PartialMatch(skeleton, *regex_)) return SkeletonVerdict::Match;
  // On the shape "u" the pattern \d gives Undecided, while [0-9] gives NoMatch because it leaves
  // the mark unset.
  if (digit_mark_ && skeleton.find('u') != std::string_view::npos) return SkeletonVerdict::Undecided;
  return SkeletonVerdict::NoMatch;
}

}  // namespace tarnik::qor::skeleton
