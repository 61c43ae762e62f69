#include "container/format/json_scanner.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnik::qor {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The four hex digits at `pos`, or -1.
int Hex4(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = HexValue(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Numbers are read as the library reads them: with the C library under the
// "C" locale, whatever locale the process has.
double ParseDouble(const std::string& token) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(token.c_str(), nullptr, c_locale);
}

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash.
struct PlainBytes {
  bool table[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

class Checker {
 public:
  Checker(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

  std::optional<std::vector<JsonScanner::Member>> Run() {
    // The library skips a UTF-8 byte-order mark and refuses any other text
    // that starts with its first byte.
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      if (text_.size() < 3 || static_cast<unsigned char>(text_[1]) != 0xBB ||
          static_cast<unsigned char>(text_[2]) != 0xBF) {
        return std::nullopt;
      }
      pos_ = 3;
    }
    SkipSpace();
    if (At() != '{') return std::nullopt;
    std::vector<JsonScanner::Member> members;
    std::vector<char> open;  // '{' or '[' of every container entered and not left
    // A value of the root object is being read: its end is its span's end.
    bool root_member = false;
    for (;;) {
      // A value.
      switch (At()) {
        case '{':
          if (open.size() >= max_depth_) return std::nullopt;
          ++pos_;
          SkipSpace();
          if (At() == '}') {
            ++pos_;
            break;
          }
          open.push_back('{');
          if (!Key(open.size() == 1 ? &members : nullptr)) return std::nullopt;
          if (open.size() == 1) root_member = true;
          continue;
        case '[':
          if (open.size() >= max_depth_) return std::nullopt;
          ++pos_;
          SkipSpace();
          if (At() == ']') {
            ++pos_;
            break;
          }
          open.push_back('[');
          continue;
        case '"':
          if (!String()) return std::nullopt;
          break;
        case 't':
          if (!Literal("true")) return std::nullopt;
          break;
        case 'f':
          if (!Literal("false")) return std::nullopt;
          break;
        case 'n':
          if (!Literal("null")) return std::nullopt;
          break;
        default:
          if (!Number()) return std::nullopt;
          break;
      }
      // After a value: close what ends here, then the next member or element.
      for (;;) {
        if (open.size() == 1 && root_member) {
          members.back().Value.End = pos_;
          root_member = false;
        }
        if (open.empty()) {
          SkipSpace();
          // The library takes a NUL byte for the end of the text.
          const bool end = pos_ == text_.size() || text_[pos_] == '\0';
          return end ? std::optional(std::move(members)) : std::nullopt;
        }
        SkipSpace();
        const char c = At();
        const char close = open.back() == '{' ? '}' : ']';
        if (c == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return std::nullopt;
        ++pos_;
        SkipSpace();
        if (open.back() == '{') {
          if (!Key(open.size() == 1 ? &members : nullptr)) return std::nullopt;
          if (open.size() == 1) root_member = true;
        }
        break;
      }
    }
  }

 private:
  // The byte at the position; 0 past the end, which no rule accepts there.
  char At() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A key, the ':' and the white space before its value; the key of a root
  // member is kept with the value's start.
  bool Key(std::vector<JsonScanner::Member>* members) {
    if (At() != '"') return false;
    const size_t begin = pos_;
    if (!String()) return false;
    const size_t end = pos_;
    SkipSpace();
    if (At() != ':') return false;
    ++pos_;
    SkipSpace();
    if (members) {
      members->push_back({JsonScanner(text_).String({begin, end}), {pos_, pos_}});
    }
    return true;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Number() {
    const size_t begin = pos_;
    if (At() == '-') ++pos_;
    if (At() == '0') {
      ++pos_;
    } else if (At() >= '1' && At() <= '9') {
      while (IsDigit(At())) ++pos_;
    } else {
      return false;
    }
    bool integer = true;
    if (At() == '.') {
      ++pos_;
      if (!IsDigit(At())) return false;
      while (IsDigit(At())) ++pos_;
      integer = false;
    }
    if (At() == 'e' || At() == 'E') {
      ++pos_;
      if (At() == '+' || At() == '-') ++pos_;
      if (!IsDigit(At())) return false;
      while (IsDigit(At())) ++pos_;
      integer = false;
    }
    // The library refuses a number too large for a double. An integer of up
    // to 300 digits is far below that, whatever type it ends up as.
    if (integer && pos_ - begin <= 301) return true;
    return std::isfinite(ParseDouble(std::string(text_.substr(begin, pos_ - begin))));
  }

  // A string from its opening quote: no control characters, known escapes
  // only, surrogate escapes in pairs, and well-formed UTF-8.
  bool String() {
    ++pos_;
    for (;;) {
      while (pos_ < text_.size() && kPlain.table[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++pos_;
      } else if (!Utf8(c)) {
        return false;
      }
    }
  }

  bool Escape() {
    ++pos_;
    switch (At()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        return true;
      case 'u': {
        const int first = Hex4(text_, pos_ + 1);
        if (first < 0) return false;
        pos_ += 5;
        if (first >= 0xDC00 && first <= 0xDFFF) return false;
        if (first < 0xD800 || first > 0xDBFF) return true;
        if (At() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') return false;
        const int second = Hex4(text_, pos_ + 2);
        if (second < 0xDC00 || second > 0xDFFF) return false;
        pos_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  // One UTF-8 sequence from its lead byte, by the ranges of RFC 3629.
  bool Utf8(unsigned char lead) {
    unsigned char low = 0x80, high = 0xBF;
    int tail;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++pos_;
    for (int i = 0; i < tail; ++i) {
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < low || c > high) return false;
      low = 0x80;
      high = 0xBF;
      ++pos_;
    }
    return true;
  }

  std::string_view text_;
  size_t max_depth_;
  size_t pos_ = 0;
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<std::vector<JsonScanner::Member>> JsonScanner::RootMembers(std::string_view text, size_t max_depth) {
  return Checker(text, max_depth).Run();
}

std::string JsonScanner::String(Span value) const {
  std::string out;
  out.reserve(value.End - value.Begin - 2);
  // The text between the quotes.
  const std::string_view inner = text_.substr(0, value.End - 1);
  for (size_t pos = value.Begin + 1; pos < inner.size();) {
    const size_t stop = inner.find('\\', pos);
    if (stop == std::string_view::npos) {
      out.append(inner.substr(pos));
      break;
    }
    out.append(text_.substr(pos, stop - pos));
    const char e = text_[stop + 1];
    pos = stop + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(Hex4(text_, pos));
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<uint32_t>(Hex4(text_, pos + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out += e; break;  // '"', '\\' and '/'
    }
  }
  return out;
}

std::optional<int64_t> JsonScanner::Int64(Span value) const {
  const std::string_view token = Text(value);
  if (token[0] != '-' && !IsDigit(token[0])) return std::nullopt;
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  const bool negative = token[0] == '-';
  // Magnitudes up to 2^64 - 1 are integers to the library; a negative one
  // must fit a signed 64-bit integer, a positive one is kept when it does.
  uint64_t magnitude = 0;
  for (size_t i = negative ? 1 : 0; i < token.size(); ++i) {
    const auto digit = static_cast<uint64_t>(token[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) return magnitude <= kMax ? std::optional(static_cast<int64_t>(magnitude)) : std::nullopt;
  if (magnitude <= kMax) return -static_cast<int64_t>(magnitude);
  if (magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return std::nullopt;
}

size_t JsonScanner::ValueEnd(size_t pos) const {
  const char first = text_[pos];
  if (first == '"') {
    // The closing quote is the first one after an even run of backslashes.
    const char* const data = text_.data();
    for (size_t i = pos + 1;;) {
      const void* found = std::memchr(data + i, '"', text_.size() - i);
      if (found == nullptr) return text_.size();
      const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - data);
      size_t backslashes = 0;
      while (quote - backslashes > pos + 1 && data[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      i = quote + 1;
    }
  }
  if (first == '{' || first == '[') {
    int depth = 0;
    for (size_t i = pos; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        i = ValueEnd(i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text_.size();
  }
  size_t i = pos;
  while (i < text_.size() && !IsSpace(text_[i]) && text_[i] != ',' && text_[i] != '}' && text_[i] != ']') ++i;
  return i;
}

}  // namespace tarnik::qor
