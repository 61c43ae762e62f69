/*
 * A pattern written in one regular-expression dialect is parsed into a syntax tree and written out
 * again as text for another engine, once in full and once as a variant for ASCII subjects.
 * Translate replaces ill-formed bytes, runs the recursive-descent parser with its single cursor
 * and current option flags, then has the emitter number the capture groups and walk the tree.
 * Numbering has to come before emission, because a reference may point forward and a run of digits
 * may turn out to be an octal escape. The emitter reports its errors through the parser, so the
 * parser has to outlive it. Errors in either stage are thrown as a Failure and become the Error of
 * the result.
 */
#include "core/search/regex_translator.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "core/text/text_encoding.h"
#include "core/search/unicode_blocks.h"
#include "core/search/unicode_char.h"

namespace tarnik::core {

namespace {

// Stands for "no upper bound" in a repeat. It is below every real count, so code that compares a
// maximum has to test for it first.
constexpr int64_t kInfinite = -1;
// The engine's largest repetition count.
constexpr int64_t kMaxCount = 65535;
// Unicode case folding joins this letter with "s" and "S". CharText and ClassText undo that.
constexpr char32_t kLongS = 0x017F;

// ---------------------------------------------------------------------------
// Text helpers

// The pattern is well-formed UTF-8 by the time it is parsed.
size_t DecodeAt(const std::string& s, size_t i, char32_t& cp) {
  // A result of zero or less still counts as one byte, so loops that add the return value keep
  // moving.
  int n = utf8::DecodeOne(s, i, cp);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

void AppendUtf8(std::string& out, char32_t cp) { utf8::Append(out, cp); }

// Ill-formed bytes are taken as U+FFFD, as they are in the text searched.
std::string Sanitize(std::string_view in) {
  std::string out;
  utf8::Sanitize(in, out);
  return out;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string Hex4(char32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  return buf;
}

// A character written for the engine, usable inside and outside classes.
std::string EngineChar(char32_t cp) {
  // ASCII letters and digits stay as they are; other characters up to U+FFFF are escaped, so "]",
  // "-", "^" or "#" cannot act as syntax in the engine text. Above U+FFFF four hex digits are too
  // few, and the character goes out as raw UTF-8.
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
    return std::string(1, static_cast<char>(cp));
  }
  if (cp <= 0xFFFF) return Hex4(cp);
  std::string s;
  AppendUtf8(s, cp);
  return s;
}

// The body carries no brackets so that it can be joined with other items inside a class. The two
// sets below are built from it, so it has to be defined first.
const std::string kWord(RegexTranslator::kWordClassBody);
const std::string kWordSet = "[" + kWord + "]";
const std::string kNonWordSet = "[^" + kWord + "]";

// ---------------------------------------------------------------------------
// Syntax tree

enum class K { Empty, Char, Set, Dot, Anchor, Backref, Group, Alt, Concat, Repeat, Cond, Options };
// Capture is the one kind that receives an engine number. Scoped is a non-capturing group that
// carries its own options.
enum class G { Capture, NonCapture, Atomic, Ahead, NotAhead, Behind, NotBehind, Scoped };

// The members are the union of ranges, items and, when nonword is set, everything outside the word
// set. Negation applies to that union, and the subtraction is taken away afterwards. A non-empty
// standalone text overrides all of it.
struct ClassSet {
  bool negated = false;
  bool caseless = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::string items;     // engine class items such as \d or \p{Lu}
  bool nonword = false;  // holds \W, which no engine class item can say
  std::unique_ptr<ClassSet> subtract;
  std::string standalone;  // a lone shorthand outside brackets, emitted as is
};

// One struct serves all kinds, and only the fields of its kind carry meaning. A Group has one
// child, an Alt; an Alt holds Concat nodes; a Repeat has one child, its atom.
struct Node {
  K kind = K::Empty;
  char32_t cp = 0;
  bool caseless = false;
  char anchor = 0;
  std::unique_ptr<ClassSet> set;
  // Back-references: by name, or by the digits as written (which may turn
  // out to be an octal escape when no such group exists).
  std::string ref_name;
  std::string ref_digits;
  // Also true for digits inside "\k<12>", where an octal reading is ruled out.
  bool ref_by_name = false;
  // Byte offset just past the reference. Undefined groups are found during emission, when the
  // parser's cursor no longer points here.
  size_t offset = 0;
  // Groups.
  G group = G::NonCapture;
  std::string name;          // text name of a named group
  int64_t number = -1;       // numeric name, or -1
  bool named = false;
  int32_t engine_number = 0;  // assigned when numbering
  std::string options;        // scoped or inline options for the engine
  // Repeats.
  int64_t min = 0, max = 0;
  bool lazy = false;
  // Conditionals: kids[0] condition, kids[1] yes, kids[2] no (optional).
  std::string cond_name;  // a possible group reference
  // A conditional on a group number has a null first child, so a walk over the children has to
  // allow for null.
  std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr Make(K k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

// Thrown by Parser::Fail from any depth of the recursion and caught in Translate. It does not
// derive from std::exception.
struct Failure {
  RegexTranslationError error;
};

// The parser acts on i, n and x itself. The settings of m and s take effect in the engine, through
// the option text that ParseGroup collects.
struct Flags {
  bool i = false, m = false, n = false, s = false, x = false;
};

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // The text has to be sanitized already, since the cursor moves by decoded characters. Only i can
  // be on at the start; other options come from the pattern.
  Parser(std::string pattern, bool ignore_case) : p_(std::move(pattern)) { flags_.i = ignore_case; }

  // The root is an Alt even for a pattern without "|". Passing false makes an unmatched ")" an
  // error.
  NodePtr ParseAll() {
    NodePtr root = ParseAlternation(false);
    return root;
  }

  // Reports at the cursor, so a caller that moves pos_ before failing chooses the offset the user
  // sees.
  [[noreturn]] void Fail(const std::string& reason, RegexErrorKind kind = RegexErrorKind::Syntax,
                         const std::string& property = {}) {
    Fail(reason, pos_, kind, property);
  }
  // Takes a byte offset and reports it in UTF-16 units. The pattern quoted in the message is the
  // sanitized text.
  [[noreturn]] void Fail(const std::string& reason, size_t at, RegexErrorKind kind = RegexErrorKind::Syntax,
                         const std::string& property = {}) {
    Failure f;
    f.error.Kind = kind;
    f.error.Property = property;
    f.error.Message = "Invalid pattern '" + p_ + "' at offset " + std::to_string(Utf16Offset(at)) + ". " + reason;
    throw f;
  }

  const std::string& Text() const { return p_; }

 private:
  // Counts each character that begins before the byte offset. In "é(" the byte offset 3 becomes 2,
  // because "é" takes two bytes but one unit; a character above U+FFFF counts two.
  size_t Utf16Offset(size_t at) const {
    size_t units = 0;
    for (size_t i = 0; i < at && i < p_.size();) {
      char32_t cp;
      size_t n = DecodeAt(p_, i, cp);
      units += cp >= 0x10000 ? 2 : 1;
      i += n;
    }
    return units;
  }

  bool AtEnd() const { return pos_ >= p_.size(); }
  // Past the end this gives NUL, so comparing with a syntax character needs no end check. A NUL in
  // the pattern looks the same, which is why loops test AtEnd as well.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }
  bool Has(size_t count) const { return pos_ + count <= p_.size(); }
  // Moves over a whole character, however many bytes it has. The cursor must be before the end.
  char32_t NextChar() {
    char32_t cp;
    pos_ += DecodeAt(p_, pos_, cp);
    return cp;
  }
  char32_t PeekChar() const {
    char32_t cp;
    DecodeAt(p_, pos_, cp);
    return cp;
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

  // Skips free-spacing white space and comments, and (?#...) comments.
  void SkipBlank() {
    // Loops because white space and both sorts of comment can follow one another in any order.
    for (;;) {
      if (flags_.x) {
        while (!AtEnd() && IsSpace(Peek())) ++pos_;
        // The comment stops in front of its newline, which the next pass skips as white space.
        if (!AtEnd() && Peek() == '#') {
          while (!AtEnd() && Peek() != '\n') ++pos_;
          continue;
        }
      }
      // This form is skipped whether or not free spacing is on.
      if (Has(3) && Peek() == '(' && Peek(1) == '?' && Peek(2) == '#') {
        // The first ")" ends the comment; nested parentheses and backslashes have no meaning in
        // it.
        size_t close = p_.find(')', pos_);
        if (close == std::string::npos) {
          // Puts the reported offset at the end of the pattern.
          pos_ = p_.size();
          Fail("Unterminated (?#...) comment.");
        }
        pos_ = close + 1;
        continue;
      }
      return;
    }
  }

  // A "{" that starts a valid {n}, {n,} or {n,m}.
  bool IsTrueQuantifierAt(size_t at) const {
    // At least one digit has to come first: "{3}", "{3,}" and "{3,5}" qualify, while "{,5}" does
    // not and its "{" is read as a literal. The cursor stays where it is.
    if (at >= p_.size() || p_[at] != '{') return false;
    size_t i = at + 1;
    size_t d = i;
    while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') ++i;
    if (i == d || i >= p_.size()) return false;
    if (p_[i] == '}') return true;
    if (p_[i] != ',') return false;
    ++i;
    while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') ++i;
    return i < p_.size() && p_[i] == '}';
  }
  bool AtQuantifier() const {
    if (AtEnd()) return false;
    char c = Peek();
    return c == '*' || c == '+' || c == '?' || IsTrueQuantifierAt(pos_);
  }

  // Gives 0 when there are no digits, so callers make sure that one is there.
  int64_t ScanNumber(bool for_quantifier) {
    int64_t v = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (Peek() - '0');
      ++pos_;
      // Tested after each digit, so the 64-bit value cannot overflow however long the run is.
      if (v > INT_MAX)
        Fail(for_quantifier ? "Quantifier and capture group numbers must be less than or equal to Int32.MaxValue."
                            : "Capture group numbers must be less than or equal to Int32.MaxValue.");
    }
    return v;
  }

  // Reads branches until the end of the pattern or, in a group, through the closing ")", which
  // callers therefore must not consume. There is at least one branch, and an empty one is kept:
  // "a|" gives two, the second without children.
  NodePtr ParseAlternation(bool in_group) {
    auto alt = Make(K::Alt);
    for (;;) {
      alt->kids.push_back(ParseConcat());
      if (AtEnd()) {
        if (in_group) Fail("Not enough )'s.");
        break;
      }
      char c = Peek();
      if (c == '|') {
        ++pos_;
        continue;
      }
      // c == ')'
      if (!in_group) Fail("Too many )'s.", pos_ + 1);
      ++pos_;
      break;
    }
    return alt;
  }

  // Stops in front of "|", ")" or the end and leaves that character to ParseAlternation.
  NodePtr ParseConcat() {
    auto seq = Make(K::Concat);
    for (;;) {
      SkipBlank();
      if (AtEnd() || Peek() == '|' || Peek() == ')') break;
      NodePtr atom = ParseAtom();
      // The quantifier is then met by the next ParseAtom, which rejects it, so "(?i)*" is an
      // error.
      if (atom->kind == K::Empty || atom->kind == K::Options) {
        // An inline option change is not repeatable: a quantifier after it
        // follows nothing.
        seq->kids.push_back(std::move(atom));
        continue;
      }
      // Blanks may stand between an atom and its quantifier: with x on, "a +" means "a+".
      SkipBlank();
      if (AtQuantifier()) atom = ParseQuantifier(std::move(atom));
      seq->kids.push_back(std::move(atom));
    }
    return seq;
  }

  // Call only when AtQuantifier holds. That check has already seen the digits and the closing
  // brace, so the steps over "{" and "}" need no test of their own.
  NodePtr ParseQuantifier(NodePtr atom) {
    char c = Peek();
    int64_t min = 0, max = kInfinite;
    // Kept so that the error about large counts points at the start of the quantifier, not past
    // it.
    size_t at = pos_;
    if (c == '*') {
      ++pos_;
    } else if (c == '+') {
      min = 1;
      ++pos_;
    } else if (c == '?') {
      max = 1;
      ++pos_;
    } else {
      ++pos_;  // {
      min = ScanNumber(true);
      if (Peek() == ',') {
        ++pos_;
        if (Peek() == '}') max = kInfinite;
        else max = ScanNumber(true);
      } else {
        max = min;
      }
      ++pos_;  // }
      if (max != kInfinite && max < min) Fail("Illegal {x,y} with x > y.");
      // An open maximum is -1 and passes this test, so "{5,}" is accepted while "{5,70000}" is
      // refused.
      if (min > kMaxCount || max > kMaxCount)
        Fail("Repetition counts above 65535 are not supported.", at, RegexErrorKind::Unsupported);
    }
    bool lazy = false;
    if (!AtEnd() && Peek() == '?') {
      lazy = true;
      ++pos_;
    }
    // The lazy "?" is already consumed, so a quantifier found here is a second one: "a*+" and
    // "a{2}{3}" are errors, and with x on so is "a* *".
    SkipBlank();
    if (AtQuantifier()) Fail(std::string("Nested quantifier '") + Peek() + "'.", pos_ + 1);
    auto r = Make(K::Repeat);
    r->min = min;
    r->max = max;
    r->lazy = lazy;
    r->kids.push_back(std::move(atom));
    return r;
  }

  // Stores the case option in force at this point, so the emitter can choose the text for each
  // character without tracking options.
  NodePtr CharNode(char32_t cp) {
    auto n = Make(K::Char);
    n->cp = cp;
    n->caseless = flags_.i;
    return n;
  }

  // ParseConcat has ruled out the end, "|" and ")" before the call, so the default branch has a
  // character to read.
  NodePtr ParseAtom() {
    char c = Peek();
    switch (c) {
      case '(':
        return ParseGroup();
      case '[': {
        ++pos_;
        auto n = Make(K::Set);
        n->set = ParseClass();
        return n;
      }
      case '\\':
        return ParseEscape();
      case '.':
        ++pos_;
        // The node records no option. Whether a dot takes a newline is left to the engine's s
        // setting.
        return Make(K::Dot);
      case '^':
      case '$': {
        ++pos_;
        auto n = Make(K::Anchor);
        n->anchor = c;
        return n;
      }
      case '*':
      case '+':
      case '?':
        // Fail does not return, so control cannot run on into the next case.
        Fail(std::string("Quantifier '") + c + "' following nothing.", pos_ + 1);
      case '{':
        if (IsTrueQuantifierAt(pos_)) Fail("Quantifier '{' following nothing.", pos_ + 1);
        ++pos_;
        return CharNode('{');
      default:
        return CharNode(NextChar());
    }
  }

  // ------------------------------------------------------------- escapes

  int HexValue(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Exactly this many digits are needed: "\x4" followed by a non-hex character is an error, not a
  // short escape.
  char32_t ScanHex(int digits) {
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = AtEnd() ? -1 : HexValue(Peek());
      if (h < 0) Fail("Insufficient hex digits.");
      v = v * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  }
  char32_t ScanOctal() {
    char32_t v = 0;
    for (int k = 0; k < 3 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++k) {
      v = v * 8 + static_cast<char32_t>(Peek() - '0');
      ++pos_;
    }
    // Three digits can reach 511, and the low eight bits are kept: "\777" gives 255.
    return v & 0xFF;
  }
  char32_t ScanControl() {
    if (AtEnd()) Fail("Missing control character.");
    char32_t ch = NextChar();
    // Lower-case letters are raised first, so "\ca" and "\cA" both give 1. The accepted range is
    // "@" to "_"; "\c[" gives 27.
    if (ch >= 'a' && ch <= 'z') ch -= 0x20;
    if (ch >= '@' && ch - '@' < 0x20) return ch - '@';
    Fail("Unrecognized control character.");
  }

  // A character escape after the backslash (shared by classes and atoms);
  // the escape letter has not been consumed yet. \u escapes that form a
  // surrogate pair are joined into the one code point.
  char32_t ScanCharEscape(bool in_class) {
    // The offset of the escape letter, so that the error below can point just past that letter.
    size_t at = pos_;
    char32_t ch = NextChar();
    if (ch >= '0' && ch <= '7') {
      // An octal digit is one byte, so stepping back one puts the cursor on it again for
      // ScanOctal.
      --pos_;
      return ScanOctal();
    }
    switch (ch) {
      case 'x':
        return ScanHex(2);
      case 'u': {
        char32_t u = ScanHex(4);
        if (IsHighSurrogate(u) && Has(6) && Peek() == '\\' && Peek(1) == 'u') {
          size_t save = pos_;
          pos_ += 2;
          bool ok = true;
          char32_t lo = 0;
          for (int k = 0; k < 4; ++k) {
            int h = HexValue(Peek());
            if (h < 0) {
              ok = false;
              break;
            }
            lo = lo * 16 + static_cast<char32_t>(h);
            ++pos_;
          }
          if (ok && IsLowSurrogate(lo)) return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          // No low surrogate follows, so the second escape is left to be read by itself. The lone
          // surrogate is returned, and emission makes it match nothing.
          pos_ = save;
        }
        return u;
      }
      case 'a':
        return 7;
      case 'b':
        // Backspace inside a class only; outside one, ParseEscape takes "\b" as a word boundary
        // before coming here.
        if (in_class) return 8;
        break;
      case 'e':
        return 27;
      case 'f':
        return 12;
      case 'n':
        return 10;
      case 'r':
        return 13;
      case 't':
        return 9;
      case 'v':
        return 11;
      case 'c':
        return ScanControl();
      default:
        break;
    }
    // A word character without a meaning as an escape is an error, as in "\q". Others stand for
    // themselves, so "\." is a plain dot.
    if (UnicodeChar::IsWordChar(ch)) {
      std::string s;
      AppendUtf8(s, ch);
      Fail("Unrecognized escape sequence \\" + s + ".", at + s.size());
    }
    return ch;
  }

  // \p{Name} or \P{Name} after the letter; adds the property to the set.
  void ScanProperty(bool negate, ClassSet& set) {
    // The shortest property, such as "{L}", needs three characters.
    if (!Has(3)) {
      pos_ = p_.size();
      Fail("Incomplete \\p{X} character escape.");
    }
    if (Peek() != '{') Fail("Malformed \\p{X} character escape.", pos_ + 1);
    ++pos_;
    size_t start = pos_;
    while (!AtEnd()) {
      // The character that ends the name may take several bytes, so the cursor returns to a saved
      // position instead of stepping back one.
      size_t save = pos_;
      char32_t ch = NextChar();
      if (!(UnicodeChar::IsWordChar(ch) || ch == '-')) {
        pos_ = save;
        break;
      }
    }
    std::string name = p_.substr(start, pos_ - start);
    if (AtEnd() || Peek() != '}') {
      // Points one past the place where "}" was expected, but not beyond the end of the pattern.
      pos_ = std::min(pos_ + 1, p_.size());
      Fail("Incomplete \\p{X} character escape.");
    }
    ++pos_;
    static const std::set<std::string, std::less<>> kCategories = {
        "L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Mc", "Me", "N",  "Nd", "Nl", "No", "Z",  "Zs", "Zl", "Zp",
        "C",  "Cc", "Cf", "Cs", "Co", "Cn", "P",  "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "S",  "Sm", "Sc", "Sk",
        "So"};
    // Category names are matched with exact case and handed to the engine as they are. Other names
    // are looked up as blocks and written as ranges.
    if (kCategories.count(name)) {
      set.items += std::string(negate ? "\\P{" : "\\p{") + name + "}";
      return;
    }
    if (const UnicodeBlock* b = UnicodeBlocks::Find(name)) {
      if (!negate) {
        set.ranges.emplace_back(b->First, b->Last);
      } else {
        // A negated block becomes the stretches on either side of it: 0x0400-0x04FF gives 0-0x03FF
        // and 0x0500-0x10FFFF. The tests keep the bounds from passing either end of the code
        // space.
        if (b->First > 0) set.ranges.emplace_back(0, b->First - 1);
        if (b->Last < 0x10FFFF) set.ranges.emplace_back(b->Last + 1, 0x10FFFF);
      }
      return;
    }
    // The name also travels in its own field, so a caller need not pick it out of the message.
    Fail("Unknown property '" + name + "'.", RegexErrorKind::UnknownProperty, name);
  }

  // Adds the shorthand class of the escape letter to the set; false when
  // the letter is not one.
  bool AddShorthand(char32_t letter, ClassSet& set) {
    switch (letter) {
      case 'd':
        set.items += "\\d";
        return true;
      case 'D':
        set.items += "\\D";
        return true;
      case 's':
        set.items += "\\s";
        return true;
      case 'S':
        set.items += "\\S";
        return true;
      case 'w':
        // The word set is spelled out so that membership follows this set and not the engine's own
        // "\w".
        set.items += kWord;
        return true;
      case 'W':
        set.nonword = true;
        return true;
      default:
        return false;
    }
  }

  NodePtr ParseEscape() {
    size_t backslash = pos_;
    ++pos_;
    if (AtEnd()) Fail("Illegal \\ at end of pattern.");
    char c = Peek();
    switch (c) {
      case 'b':
      case 'B':
      case 'A':
      case 'G':
      case 'Z':
      case 'z': {
        // The letter itself names the anchor; AnchorText turns it into engine text.
        ++pos_;
        auto n = Make(K::Anchor);
        n->anchor = c;
        return n;
      }
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D': {
        ++pos_;
        auto n = Make(K::Set);
        // A lone shorthand needs none of the range, case or subtraction handling, so its finished
        // text is stored as standalone.
        n->set = std::make_unique<ClassSet>();
        switch (c) {
          case 'w':
            n->set->standalone = kWordSet;
            break;
          case 'W':
            n->set->standalone = kNonWordSet;
            break;
          default:
            n->set->standalone = std::string("\\") + c;
        }
        return n;
      }
      case 'p':
      case 'P': {
        ++pos_;
        auto n = Make(K::Set);
        n->set = std::make_unique<ClassSet>();
        ScanProperty(c == 'P', *n->set);
        // A block arrives as ranges, so case matters here just as it does between brackets.
        n->set->caseless = flags_.i;
        return n;
      }
      case 'k': {
        ++pos_;
        if (AtEnd() || (Peek() != '<' && Peek() != '\'')) Fail("Malformed \\k<...> named back reference.");
        char close = Peek() == '<' ? '>' : '\'';
        ++pos_;
        NodePtr ref = ScanNamedReference(close, backslash);
        if (!ref) Fail("Malformed \\k<...> named back reference.");
        return ref;
      }
      case '<':
      case '\'': {
        // "\<name>" and "\'name'" are references too. If the text does not fit that form, the
        // cursor goes back and the escape means a plain "<" or quote.
        size_t save = pos_;
        char close = c == '<' ? '>' : '\'';
        ++pos_;
        if (!AtEnd()) {
          NodePtr ref = ScanNamedReference(close, backslash);
          if (ref) return ref;
        }
        pos_ = save;
        return CharNode(ScanCharEscape(false));
      }
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      // Groups can still follow later in the pattern, so whether "\12" is a reference or an octal
      // escape is decided in EmitBackref. Here the digits are only kept as written.
      size_t start = pos_;
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
      auto n = Make(K::Backref);
      n->ref_digits = p_.substr(start, pos_ - start);
      n->offset = pos_;
      n->caseless = flags_.i;
      return n;
    }
    return CharNode(ScanCharEscape(false));
  }

  // After "\k<" or "\<": a name or number and its closer, or nullptr when
  // the text there is not one.
  NodePtr ScanNamedReference(char close, size_t backslash) {
    // The cursor may have moved when nullptr comes back; callers either restore it or report an
    // error.
    size_t start = pos_;
    char32_t first = PeekChar();
    if (first >= '0' && first <= '9') {
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
      // A name that starts with a digit has to be digits throughout, so "\k<1a>" is not a
      // reference.
      if (AtEnd() || Peek() != close) return nullptr;
      auto n = Make(K::Backref);
      n->ref_digits = p_.substr(start, pos_ - start);
      ++pos_;
      n->offset = pos_;
      n->ref_by_name = true;  // never an octal escape
      n->caseless = flags_.i;
      return n;
    }
    if (!UnicodeChar::IsWordChar(first)) return nullptr;
    std::string name = ScanName();
    if (AtEnd() || Peek() != close) return nullptr;
    ++pos_;
    auto n = Make(K::Backref);
    n->ref_name = name;
    n->ref_by_name = true;
    n->offset = pos_;
    n->caseless = flags_.i;
    (void)backslash;
    return n;
  }

  // May return an empty string, and leaves the cursor on the first character that is not a word
  // character.
  std::string ScanName() {
    size_t start = pos_;
    while (!AtEnd()) {
      size_t save = pos_;
      if (!UnicodeChar::IsWordChar(NextChar())) {
        pos_ = save;
        break;
      }
    }
    return p_.substr(start, pos_ - start);
  }

  // ------------------------------------------------------------- classes

  // After "[": the class up to and including its "]".
  std::unique_ptr<ClassSet> ParseClass() {
    auto set = std::make_unique<ClassSet>();
    // Options cannot change inside brackets, so one value holds for the whole class.
    set->caseless = flags_.i;
    if (!AtEnd() && Peek() == '^') {
      set->negated = true;
      ++pos_;
    }
    // A "]" in first place, also right after "^", is a member: "[]a]" holds "]" and "a". The loop
    // header clears the flag on continue as well.
    bool first = true;
    // True once "prev-" has been read and the upper end of the range is awaited.
    bool in_range = false;
    char32_t prev = 0;
    for (;; first = false) {
      if (AtEnd()) Fail("Unterminated [] set.");
      if (Peek() == ']' && !first) {
        ++pos_;
        break;
      }
      char32_t ch = NextChar();
      bool translated = false;
      if (ch == '\\' && !AtEnd()) {
        char32_t letter = PeekChar();
        if (letter == 'd' || letter == 'D' || letter == 's' || letter == 'S' || letter == 'w' || letter == 'W' ||
            letter == 'p' || letter == 'P') {
          ++pos_;
          if (in_range) {
            std::string s;
            AppendUtf8(s, letter);
            Fail("Cannot include class \\" + s + " in character range.");
          }
          if (letter == 'p' || letter == 'P') ScanProperty(letter == 'P', *set);
          else AddShorthand(letter, *set);
          continue;
        }
        ch = ScanCharEscape(true);
        // An escaped "[" or "-" stays a plain member; without this flag "\[" could start a
        // subtraction.
        translated = true;
      } else if (ch == '\\') {
        Fail("Illegal \\ at end of pattern.");
      } else if (ch == '[' && !in_range && !AtEnd() && Peek() == ':') {
        // "[:name:]" inside a class is skipped whole; the "[" itself stays
        // a member.
        size_t save = pos_;
        ++pos_;
        ScanName();
        if (Has(2) && Peek() == ':' && Peek(1) == ']') pos_ += 2;
        else pos_ = save;
      }
      if (in_range) {
        in_range = false;
        if (ch == '[' && !translated && !first) {
          // "[a-[b]]": a single member and then a subtraction.
          set->ranges.emplace_back(prev, prev);
          set->subtract = ParseClass();
          if (!AtEnd() && Peek() != ']') Fail("A subtraction must be the last element in a character class.");
          continue;
        }
        // Compared by code point. Equal ends are allowed, so "a-a" is a range of one.
        if (prev > ch) Fail("[x-y] range in reverse order.");
        set->ranges.emplace_back(prev, ch);
      } else if (Has(2) && Peek() == '-' && Peek(1) != ']') {
        // A "-" right before "]" does not come here, so "[a-]" holds "a" and "-".
        prev = ch;
        in_range = true;
        ++pos_;
      } else if (Has(1) && ch == '-' && !translated && Peek() == '[' && !first) {
        // In "[a-z-[aeiou]]" the range a-z is complete when this "-" is read, so with "[" behind
        // it the dash starts a subtraction. The nested call consumes the inner "]", and the outer
        // "]" has to follow.
        ++pos_;
        set->subtract = ParseClass();
        if (!AtEnd() && Peek() != ']') Fail("A subtraction must be the last element in a character class.");
      } else {
        set->ranges.emplace_back(ch, ch);
      }
    }
    return set;
  }

  // ------------------------------------------------------------- groups

  bool OptionLetter(char c, char& lower) const {
    // Upper-case letters are accepted, so "(?I)" equals "(?i)".
    lower = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 0x20 : c);
    return lower == 'i' || lower == 'm' || lower == 'n' || lower == 's' || lower == 'x';
  }

  void Apply(Flags& f, char letter, bool on) {
    switch (letter) {
      case 'i':
        f.i = on;
        break;
      case 'm':
        f.m = on;
        break;
      case 'n':
        f.n = on;
        break;
      case 's':
        f.s = on;
        break;
      case 'x':
        f.x = on;
        break;
    }
  }

  // Options switched on inside the body end with the group, so the flags are put back after it.
  NodePtr ParseGroupBody(NodePtr group) {
    Flags saved = flags_;
    group->kids.push_back(ParseAlternation(true));
    flags_ = saved;
    return group;
  }

  NodePtr ParseGroup() {
    size_t open = pos_;
    ++pos_;  // (
    if (AtEnd() || Peek() != '?') {
      auto g = Make(K::Group);
      // With n on, plain parentheses do not capture; named groups below still do.
      g->group = flags_.n ? G::NonCapture : G::Capture;
      return ParseGroupBody(std::move(g));
    }
    ++pos_;  // ?
    if (AtEnd()) Fail("Unrecognized grouping construct.");
    char c = Peek();
    auto g = Make(K::Group);
    switch (c) {
      case ':':
        ++pos_;
        g->group = G::NonCapture;
        return ParseGroupBody(std::move(g));
      case '=':
        ++pos_;
        g->group = G::Ahead;
        return ParseGroupBody(std::move(g));
      case '!':
        ++pos_;
        g->group = G::NotAhead;
        return ParseGroupBody(std::move(g));
      case '>':
        ++pos_;
        g->group = G::Atomic;
        return ParseGroupBody(std::move(g));
      case '(':
        return ParseConditional(open);
      case '<':
      case '\'': {
        ++pos_;
        // "(?<=" and "(?<!" are look-behinds. Only the "<" form can be one; after a quote a name
        // has to follow.
        if (c == '<' && !AtEnd() && (Peek() == '=' || Peek() == '!')) {
          g->group = Peek() == '=' ? G::Behind : G::NotBehind;
          ++pos_;
          return ParseGroupBody(std::move(g));
        }
        char close = c == '<' ? '>' : '\'';
        if (AtEnd()) Fail("Unrecognized grouping construct.");
        char32_t first = PeekChar();
        // This catches "(?<-a>"; the test after the name catches "(?<a-b>". Both are reported as
        // unsupported and not as syntax errors.
        if (first == '-') Fail("Balancing groups are not supported.", RegexErrorKind::Unsupported);
        g->group = G::Capture;
        g->named = true;
        if (first >= '0' && first <= '9') {
          // A numeric name picks the group's number in the dialect, and several groups may use the
          // same one. Number sorts this out later.
          g->number = ScanNumber(false);
          if (g->number == 0) Fail("Capture number cannot be zero.");
        } else if (UnicodeChar::IsWordChar(first)) {
          g->name = ScanName();
        } else {
          Fail("Invalid group name: Group names must begin with a word character.", pos_ + 1);
        }
        if (!AtEnd() && Peek() == '-') Fail("Balancing groups are not supported.", RegexErrorKind::Unsupported);
        if (AtEnd() || Peek() != close) Fail("Unrecognized grouping construct.");
        ++pos_;
        return ParseGroupBody(std::move(g));
      }
      default:
        break;
    }
    // Options: (?imnsx-imnsx) or (?imnsx-imnsx:...)
    Flags next = flags_;
    // Letters to pass on to the engine, while the parser's own copy of the flags is updated beside
    // them.
    std::string on, off;
    bool turning_off = false;
    while (!AtEnd()) {
      char ch = Peek();
      char letter;
      if (ch == '-') {
        turning_off = true;
      } else if (ch == '+') {
        turning_off = false;
      } else if (OptionLetter(ch, letter)) {
        Apply(next, letter, !turning_off);
        // The letters n and x stay out of the engine text, because capturing is decided and blanks
        // are dropped during parsing.
        if (letter == 'i' || letter == 'm' || letter == 's') {
          std::string& dst = turning_off ? off : on;
          std::string& other = turning_off ? on : off;
          // The last setting wins and a letter stands on one side only: "(?i-i)" gives "-i", not
          // "i-i".
          other.erase(std::remove(other.begin(), other.end(), letter), other.end());
          if (dst.find(letter) == std::string::npos) dst += letter;
        }
      } else {
        break;
      }
      ++pos_;
    }
    if (AtEnd()) Fail("Unrecognized grouping construct.");
    // "(?im-s)" gives "im-s". "(?n)" gives an empty text, since its whole effect is in the parser.
    std::string engine = on + (off.empty() ? "" : "-" + off);
    if (Peek() == ')') {
      ++pos_;
      // Without a body the options hold for the rest of the enclosing group, whose end restores
      // the flags.
      flags_ = next;
      if (engine.empty()) return Make(K::Empty);
      auto o = Make(K::Options);
      o->options = engine;
      return o;
    }
    if (Peek() != ':') Fail("Unrecognized grouping construct.", pos_ + 1);
    ++pos_;
    g->group = G::Scoped;
    g->options = engine;
    Flags saved = flags_;
    // The new options rule the body alone; the outer ones return after its ")".
    flags_ = next;
    g->kids.push_back(ParseAlternation(true));
    flags_ = saved;
    return g;
  }

  NodePtr ParseConditional(size_t open) {
    // At the "(" that opens the condition.
    auto cond = Make(K::Cond);
    size_t paren = pos_;
    ++pos_;
    if (!AtEnd()) {
      char32_t ch = PeekChar();
      if (ch >= '0' && ch <= '9') {
        size_t start = pos_;
        int64_t num = ScanNumber(false);
        if (AtEnd() || Peek() != ')') Fail("Malformed (?(...)) reference to a group.");
        ++pos_;
        cond->cond_name = p_.substr(start, pos_ - 1 - start);
        cond->number = num;
        // The null child marks a test on a group number, for which there is no expression to emit.
        cond->kids.push_back(nullptr);
        return ParseConditionalBody(std::move(cond));
      }
      if (UnicodeChar::IsWordChar(ch)) {
        size_t save = pos_;
        std::string name = ScanName();
        // Whether a group has this name is known only after numbering. The name is noted and the
        // same text is also parsed as an expression, and EmitNode picks one of the two.
        if (!AtEnd() && Peek() == ')') cond->cond_name = name;
        pos_ = save;
      }
    }
    pos_ = paren;
    // The condition is an expression: a group whose text is tested as a
    // look-ahead (never capturing).
    if (Has(3) && p_[pos_ + 1] == '?') {
      char c2 = p_[pos_ + 2];
      if (c2 == '#') Fail("Alternation conditions cannot be comments.");
      if (c2 == '\'' || (c2 == '<' && Has(4) && p_[pos_ + 3] != '!' && p_[pos_ + 3] != '='))
        Fail("Alternation conditions do not capture and cannot be named.");
    }
    Flags saved = flags_;
    bool n = flags_.n;
    flags_.n = true;  // the condition's own parentheses never capture
    NodePtr test = ParseGroup();
    flags_.n = n;
    (void)saved;
    if (test->kind == K::Group && test->group == G::NonCapture) {
      // "(?(abc)...)": the plain condition becomes a look-ahead.
      test->group = G::Ahead;
    } else if (!(test->kind == K::Group && (test->group == G::Ahead || test->group == G::NotAhead ||
                                            test->group == G::Behind || test->group == G::NotBehind))) {
      // Other constructs, such as an atomic group, are wrapped in a look-ahead, because emission
      // strips the outer parentheses and writes the test as an assertion. The Alt and Concat in
      // between keep the shape that ParseAlternation gives a group body.
      auto wrap = Make(K::Group);
      wrap->group = G::Ahead;
      auto alt = Make(K::Alt);
      auto seq = Make(K::Concat);
      seq->kids.push_back(std::move(test));
      alt->kids.push_back(std::move(seq));
      wrap->kids.push_back(std::move(alt));
      test = std::move(wrap);
    }
    cond->kids.push_back(std::move(test));
    (void)open;
    return ParseConditionalBody(std::move(cond));
  }

  // The branches are read like those of a group, which also consumes the conditional's own ")".
  // One branch means that there is no "else" part.
  NodePtr ParseConditionalBody(NodePtr cond) {
    Flags saved = flags_;
    NodePtr alt = ParseAlternation(true);
    flags_ = saved;
    if (alt->kids.size() > 2) Fail("Too many | in (?()|).");
    cond->kids.push_back(std::move(alt->kids[0]));
    if (alt->kids.size() == 2) cond->kids.push_back(std::move(alt->kids[1]));
    return cond;
  }

  std::string p_;
  // Byte offset of the next unread character, kept on a character boundary.
  size_t pos_ = 0;
  Flags flags_;
};

// ---------------------------------------------------------------------------
// Numbering and emission

class Emitter {
 public:
  Emitter(Parser& parser) : parser_(parser) {}

  // Call once, before Emit. In "(?<n>a)(b)(?<5>c)" the engine numbers are 1, 2 and 3. In the
  // dialect "b" takes 1, the numeric name keeps 5, and "n", numbered after the unnamed groups,
  // gets 2.
  void Number(Node* root) {
    std::vector<Node*> groups;
    Collect(root, groups);
    std::map<int64_t, std::vector<int32_t>> slots;  // dialect -> engine groups
    int64_t autocap = 1;
    int32_t engine = 0;
    for (Node* g : groups) {
      // Emission writes each capturing group as a plain "(", so the engine counts them in the
      // order collected here.
      g->engine_number = ++engine;
      if (!g->named) slots[autocap++].push_back(g->engine_number);
      else if (g->number >= 0) slots[g->number].push_back(g->engine_number);
    }
    std::vector<std::string> names;
    std::map<std::string, std::vector<int32_t>> by_name;
    for (Node* g : groups) {
      if (!g->named || g->number >= 0) continue;
      // Names keep the order of first appearance, and groups with the same name share one number.
      if (!by_name.count(g->name)) names.push_back(g->name);
      by_name[g->name].push_back(g->engine_number);
    }
    for (const auto& name : names) {
      while (slots.count(autocap)) ++autocap;
      // The loop above has passed over numbers already taken by unnamed or numerically named
      // groups.
      slots[autocap] = by_name[name];
      name_numbers_[name] = autocap;
      ++autocap;
    }
    engine_count_ = engine;
    // The map runs in ascending order, so the groups come out sorted by number. The whole match,
    // number 0, is not among them.
    for (auto& [num, list] : slots) {
      DialectGroup d;
      d.Number = static_cast<int32_t>(num);
      d.EngineGroups = list;
      // Ascending engine numbers are pattern order, which BackrefText relies on.
      std::sort(d.EngineGroups.begin(), d.EngineGroups.end());
      d.Name = std::to_string(num);
      for (const auto& [n, v] : name_numbers_)
        if (v == num) d.Name = n;
      groups_.push_back(d);
      slots_[num] = d.EngineGroups;
    }
  }

  // The engine text; with `ascii`, a variant that agrees with it on ASCII
  // subjects only, for an engine mode without UTF and Unicode properties.
  std::string Emit(Node* n, bool ascii = false) {
    // The tree is not changed by emission, so the same root can be emitted in both modes.
    ascii_ = ascii;
    std::string out;
    EmitNode(n, out, true);
    return out;
  }

  std::vector<DialectGroup> Groups() const { return groups_; }
  int32_t EngineCount() const { return engine_count_; }

 private:
  static void Collect(Node* n, std::vector<Node*>& out) {
    if (!n) return;
    // A parent is added before its children, which gives the order of the opening parentheses.
    if (n->kind == K::Group && n->group == G::Capture) out.push_back(n);
    for (auto& k : n->kids) Collect(k.get(), out);
  }

  const std::vector<int32_t>* Slot(int64_t number) const {
    auto it = slots_.find(number);
    return it == slots_.end() ? nullptr : &it->second;
  }

  static std::string BackrefText(const std::vector<int32_t>& engines) {
    // The braces keep a digit that follows in the pattern from being read as part of the number.
    if (engines.size() == 1) return "\\g{" + std::to_string(engines[0]) + "}";
    // The most recent of several groups sharing a number is taken to be the
    // last one in the pattern that has captured.
    std::string s = "(?:";
    // Goes from the last group down to the second; the first is the final fallback. For groups 2
    // and 5 the result is "(?:(?(5)\g{5}|\g{2}))".
    for (size_t k = engines.size(); k-- > 1;) {
      std::string e = std::to_string(engines[k]);
      s += "(?(" + e + ")\\g{" + e + "}|";
    }
    s += "\\g{" + std::to_string(engines[0]) + "}";
    for (size_t k = 1; k < engines.size(); ++k) s += ")";
    return s + ")";
  }

  // Emits a back-reference node; digits that name no group fall back to an
  // octal character escape followed by literal digits.
  void EmitBackref(Node* n, std::string& out, bool repeated, std::string* last_atom) const {
    // With repeated set, last_atom must not be null. It receives text only in the octal case and
    // stays empty for a real reference.
    if (!n->ref_name.empty()) {
      auto it = name_numbers_.find(n->ref_name);
      if (it == name_numbers_.end())
        parser_.Fail("Reference to undefined group name '" + n->ref_name + "'.", n->offset);
      out += BackrefText(*Slot(it->second));
      return;
    }
    int64_t num = 0;
    bool big = false;
    for (char d : n->ref_digits) {
      num = num * 10 + (d - '0');
      if (num > INT_MAX) {
        big = true;  // no group has such a number; stop before the sum overflows
        break;
      }
    }
    if (!big) {
      if (const auto* s = Slot(num)) {
        out += BackrefText(*s);
        return;
      }
    }
    // A single digit or a bracketed number has no octal reading, so a missing group is an error.
    if (n->ref_by_name || (!big && num <= 9))
      parser_.Fail("Reference to undefined group number " + n->ref_digits + ".", n->offset);
    // Octal: up to three octal digits, then the rest as literal digits.
    const std::string& d = n->ref_digits;
    // An octal escape cannot begin with 8 or 9.
    if (d[0] > '7') parser_.Fail(std::string("Unrecognized escape sequence \\") + d[0] + ".", n->offset);
    size_t k = 0;
    char32_t v = 0;
    // Without a group 1234, "\1234" takes 123 as octal, which is 83 or "S", and then a literal
    // "4". "\18" becomes character 1 and then "8".
    for (; k < 3 && k < d.size() && d[k] <= '7'; ++k) v = v * 8 + static_cast<char32_t>(d[k] - '0');
    v &= 0xFF;
    std::vector<char32_t> chars{v};
    for (; k < d.size(); ++k) chars.push_back(static_cast<char32_t>(d[k]));
    for (size_t c = 0; c < chars.size(); ++c) {
      std::string text = CharText(chars[c], n->caseless);
      // A quantifier belongs to the last character alone: in "\18+" only the "8" repeats, so it is
      // handed back separately.
      if (repeated && c + 1 == chars.size()) *last_atom = text;
      else out += text;
    }
  }

  std::string CharText(char32_t cp, bool caseless) const {
    // An empty negative look-ahead fails at every position, which makes it the text for "matches
    // nothing".
    if (IsSurrogate(cp)) return "(?!)";  // a lone surrogate never matches
    if (ascii_ && cp > 0x7F) {
      // Only the Kelvin sign folds onto ASCII letters ("s" never meets the
      // long s here: see below).
      if (caseless && cp == 0x212A) return "[kK]";
      return "(?!)";
    }
    if (caseless) {
      // The engine folds "s" and the long s together; the dialect does not.
      if (cp == 's' || cp == 'S') return "(?-i:[sS])";
      if (cp == kLongS) return "(?-i:\\u017F)";
    }
    return EngineChar(cp);
  }

  static bool CoversS(const ClassSet& c) {
    // Looks at ranges only, which is enough because the caller asks only for classes without
    // items. Either case of the letter counts, since the class is caseless.
    for (auto [a, b] : c.ranges)
      if ((a <= 's' && 's' <= b) || (a <= 'S' && 'S' <= b)) return true;
    return false;
  }
  static bool CoversLongS(const ClassSet& c) {
    for (auto [a, b] : c.ranges)
      if (a <= kLongS && kLongS <= b) return true;
    return false;
  }

  std::string ClassText(const ClassSet& c) const {
    if (!c.standalone.empty()) return c.standalone;
    std::string body;
    for (auto [a, b] : c.ranges) {
      if (ascii_) {
        // The Kelvin sign folds onto "k", so a caseless range that holds it has to keep both ASCII
        // forms even if the rest is cut off.
        if (c.caseless && a <= 0x212A && 0x212A <= b) body += "kK";
        if (a > 0x7F) continue;
        // The variant sees ASCII subjects only, so a range is cut at 0x7F and one that starts
        // above it is dropped.
        b = std::min<char32_t>(b, 0x7F);
      }
      // Surrogate code points never occur in text: drop them from ranges.
      if (a <= 0xDFFF && b >= 0xD800) {
        // The range is split around the surrogates: U+D000 to U+E010 becomes U+D000-U+D7FF and
        // U+E000-U+E010. One that lies wholly inside them adds nothing.
        if (a < 0xD800) body += a == 0xD7FF ? EngineChar(a) : EngineChar(a) + "-" + EngineChar(0xD7FF);
        if (b > 0xDFFF) body += b == 0xE000 ? EngineChar(b) : EngineChar(0xE000) + "-" + EngineChar(b);
        continue;
      }
      body += a == b ? EngineChar(a) : EngineChar(a) + "-" + EngineChar(b);
    }
    body += c.items;
    std::string atom;
    if (!c.nonword) {
      if (body.empty()) {
        // The body can be empty when its ranges were dropped. Nothing is then excluded from a
        // negated class, so it takes any character, newline included; a plain one matches nothing.
        atom = c.negated ? "(?s:.)" : "(?!)";
      } else {
        atom = std::string("[") + (c.negated ? "^" : "") + body + "]";
        // The engine folds s, S and the long s together; the dialect keeps
        // the long s apart. Take back what the engine adds.
        if (!ascii_ && c.caseless && c.items.empty() && !c.subtract && CoversS(c) != CoversLongS(c)) {
          std::string extra = CoversS(c) ? "\\u017F" : "[sS]";
          atom = c.negated ? "(?:(?-i:" + extra + ")|" + atom + ")" : "(?:(?!(?-i:" + extra + "))" + atom + ")";
        }
      }
    } else if (!c.negated) {
      // The union is written as an alternation: "[\W\d]" matches either "[\d]" or the negated word
      // set.
      atom = body.empty() ? kNonWordSet : "(?:[" + body + "]|" + kNonWordSet + ")";
    } else {
      // Outside both the body and the non-word characters means a word character that is not in
      // the body, so "[^\Wx]" is a look-ahead against "[x]" and then the word set.
      atom = body.empty() ? kWordSet : "(?:(?![" + body + "])" + kWordSet + ")";
    }
    // The look-ahead consumes nothing, so the whole still takes one character. It wraps the
    // finished atom, so a subtraction also applies to a negated class, and nested ones recurse.
    if (c.subtract) atom = "(?:(?!" + ClassText(*c.subtract) + ")" + atom + ")";
    return atom;
  }

  static std::string AnchorText(char a) {
    switch (a) {
      case '^':
        return "^";
      case '$':
        return "$";
      case 'A':
        return "\\A";
      case 'Z':
        return "\\Z";
      case 'z':
        return "\\z";
      case 'G':
        return "\\G";
      case 'b':
        // Built from look-arounds on the word set, so a boundary agrees with what "\w" matches
        // here. The negative ones also succeed at the ends of the text, where there is no
        // neighbour.
        return "(?:(?<=" + kWordSet + ")(?!" + kWordSet + ")|(?<!" + kWordSet + ")(?=" + kWordSet + "))";
      default:  // 'B'
        return "(?:(?<=" + kWordSet + ")(?=" + kWordSet + ")|(?<!" + kWordSet + ")(?!" + kWordSet + "))";
    }
  }

  // The short forms come first, so "{0,}" is written as "*" and "{0,1}" as "?".
  static std::string QuantifierText(const Node* r) {
    std::string q;
    if (r->min == 0 && r->max == kInfinite) q = "*";
    else if (r->min == 1 && r->max == kInfinite) q = "+";
    else if (r->min == 0 && r->max == 1) q = "?";
    else if (r->max == kInfinite) q = "{" + std::to_string(r->min) + ",}";
    else if (r->min == r->max) q = "{" + std::to_string(r->min) + "}";
    else q = "{" + std::to_string(r->min) + "," + std::to_string(r->max) + "}";
    return r->lazy ? q + "?" : q;
  }

  std::string GroupOpen(const Node* n) {
    switch (n->group) {
      case G::Capture:
        // Names are not written to the engine; callers find them in the list from Groups.
        return "(";
      case G::NonCapture:
        return "(?:";
      case G::Atomic:
        return "(?>";
      case G::Ahead:
        return "(?=";
      case G::NotAhead:
        return "(?!";
      case G::Behind:
        return "(?<=";
      case G::NotBehind:
        return "(?<!";
      case G::Scoped:
        return n->options.empty() ? "(?:" : "(?" + n->options + ":";
    }
    return "(?:";
  }

  // Whether a node consumes no text, so that what follows it starts where
  // the node starts.
  static bool ZeroWidth(const Node* n) {
    // Answering false for a node that could match empty text costs at most an extra callout, so
    // repeats and conditionals are not examined.
    switch (n->kind) {
      case K::Empty:
      case K::Anchor:
      case K::Options:
        return true;
      case K::Group:
        return n->group == G::Ahead || n->group == G::NotAhead || n->group == G::Behind ||
               n->group == G::NotBehind;
      default:
        return false;
    }
  }

  // A repeat of a group, back-reference or conditional, which gets a callout
  // on every pass.
  static bool RepeatedWithCallout(const Node* n) {
    if (n->kind != K::Repeat) return false;
    const Node* child = n->kids[0].get();
    // A repeat of at most one pass, such as "(a)?", is no loop and is handled by Choice.
    bool loop = n->max == kInfinite || n->max > 1;
    return loop && (child->kind == K::Group || child->kind == K::Backref || child->kind == K::Cond);
  }

  // Whether the engine makes a choice at this node that it can come back to:
  // a repeat with a range, an alternation, a conditional. Repeated groups
  // are left out: they carry a callout of their own on every pass.
  static bool Choice(const Node* n) {
    switch (n->kind) {
      case K::Repeat:
        return !RepeatedWithCallout(n) && (n->max == kInfinite || n->max > n->min);
      case K::Group:
        // The parser gives every group an Alt, even one with a single branch, so each group counts
        // here, look-arounds included.
        return n->kids[0]->kind == K::Alt;
      case K::Cond:
        return true;
      default:
        return false;
    }
  }

  // `leading`: the node is where a match attempt begins (nothing consuming
  // comes before it in the pattern). Every choice not at the leading edge
  // gets a callout in front of it, so however the engine backtracks, it
  // passes a callout between any two of its choices and the match deadline
  // is checked; the leading edge is left without one, so trying each start
  // position of a line costs no callout.
  void EmitNode(Node* n, std::string& out, bool leading) {
    if (!leading && Choice(n)) {
      out += "(?C)";
      leading = true;  // what follows comes right after a callout
    }
    switch (n->kind) {
      case K::Empty:
        return;
      case K::Char:
        out += CharText(n->cp, n->caseless);
        return;
      case K::Set:
        out += ClassText(*n->set);
        return;
      case K::Dot:
        out += ".";
        return;
      case K::Anchor:
        out += AnchorText(n->anchor);
        return;
      case K::Backref:
        EmitBackref(n, out, false, nullptr);
        return;
      case K::Options:
        out += "(?" + n->options + ")";
        return;
      case K::Group:
        out += GroupOpen(n);
        EmitNode(n->kids[0].get(), out, leading);
        out += ")";
        return;
      case K::Alt:
        for (size_t k = 0; k < n->kids.size(); ++k) {
          if (k) out += "|";
          // All branches start at the same place, so each gets the same leading value.
          EmitNode(n->kids[k].get(), out, leading);
        }
        return;
      case K::Concat:
        for (auto& k : n->kids) {
          EmitNode(k.get(), out, leading);
          // Once something that may consume text has been written, later choices in this sequence
          // get callouts.
          leading = leading && ZeroWidth(k.get());
        }
        return;
      case K::Repeat: {
        Node* child = n->kids[0].get();
        std::string atom;
        if (child->kind == K::Backref) {
          // A back-reference is the atom itself; digits that fell back to
          // an octal escape repeat only their last character.
          std::string before, last;
          EmitBackref(child, before, true, &last);
          if (last.empty()) {
            atom = before;
          } else {
            out += before;
            atom = last;
          }
        } else {
          // A repeated group gets its callout at the start of each pass, so the child is treated
          // as leading to avoid a second one right behind it.
          EmitNode(child, atom, leading || RepeatedWithCallout(n));
        }
        if (child->kind == K::Anchor) {
          // Gives the quantifier a group to apply to instead of a bare "^" or "\A".
          atom = "(?:" + atom + ")";
        } else if (RepeatedWithCallout(n)) {
          // A callout on every pass through a repeated group lets the match
          // deadline be checked where backtracking can explode.
          atom = "(?:(?C)" + atom + ")";
        }
        // CharText, ClassText and BackrefText put parentheses or brackets around what has several
        // parts, so the quantifier binds to the whole atom.
        out += atom + QuantifierText(n);
        return;
      }
      case K::Cond: {
        out += "(?(";
        // A number, or a name that belongs to a group, makes this a test of whether the group has
        // captured. Any other name is treated as an expression.
        if (!n->kids[0] || (!n->cond_name.empty() && n->number < 0 && name_numbers_.count(n->cond_name))) {
          int64_t num = n->number;
          if (n->number < 0) num = name_numbers_.at(n->cond_name);
          const auto* s = Slot(num);
          // Parsing is finished by now, so the offset reported is the end of the pattern.
          if (!s) parser_.Fail("(?(" + n->cond_name + ") ) reference to undefined group.");
          if (s->size() != 1)
            parser_.Fail("Conditions on a group number shared by several groups are not supported.",
                         RegexErrorKind::Unsupported);
          // The engine's own number goes here, which can differ from the number written in the
          // pattern.
          out += std::to_string((*s)[0]);
        } else {
          std::string test;
          EmitNode(n->kids[0].get(), test, true);  // zero width; no callout inside "(?("
          // The opening text is already written, so a test of "(?=abc)" adds "?=abc" and gives
          // "(?(?=abc)".
          out += test.substr(1, test.size() - 2);  // "?=..." without the outer parentheses
        }
        out += ")";
        EmitNode(n->kids[1].get(), out, leading);
        if (n->kids.size() > 2) {
          out += "|";
          EmitNode(n->kids[2].get(), out, leading);
        }
        out += ")";
        return;
      }
    }
  }

  Parser& parser_;
  bool ascii_ = false;
  // Dialect number to the engine groups that share it, in ascending order.
  std::map<int64_t, std::vector<int32_t>> slots_;
  // Text name to dialect number; each value also has an entry in slots_.
  std::map<std::string, int64_t> name_numbers_;
  std::vector<DialectGroup> groups_;
  int32_t engine_count_ = 0;
};

}  // namespace

RegexTranslation RegexTranslator::Translate(std::string_view pattern, bool ignore_case) {
  RegexTranslation result;
  Parser parser(Sanitize(pattern), ignore_case);
  try {
    NodePtr root = parser.ParseAll();
    Emitter emitter(parser);
    emitter.Number(root.get());
    // Filled locally and moved into the result at the end, so an error halfway leaves no partial
    // pattern there.
    TranslatedPattern t;
    t.Engine = emitter.Emit(root.get());
    // The two texts differ in characters and classes but hold the same capturing groups in the
    // same order, so one group list and count serve both.
    t.EngineAscii = emitter.Emit(root.get(), true);
    t.Groups = emitter.Groups();
    t.EngineGroupCount = emitter.EngineCount();
    result.Pattern = std::move(t);
  } catch (const Failure& f) {
    // Only Failure is caught; anything else, such as a failed allocation, passes on to the caller.
    result.Error = f.error;
  }
  return result;
}

}  // namespace tarnik::core
