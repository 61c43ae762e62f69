/*
 * Builds JSON by appending straight to a string, with no tree in between. Strings, keys of records
 * included, pass through AppendQuoted, which copies printable ASCII in runs and decodes the rest
 * one code point at a time. What it escapes beyond ASCII depends on a table that PCRE2 fills on
 * first use and that is only read afterwards. The other methods put fixed member names and commas
 * around AppendQuoted and AppendInt.
 */
#include "investigation/output/json_lines.h"

// Has to stand before the include: it makes the plain pcre2_ names mean the 8-bit library, which
// works on UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <bitset>
#include <memory>
#include <mutex>

#include "core/text/text_encoding.h"

namespace tarnik::qor::investigation {

namespace {

// Code points of the Basic Multilingual Plane that are written as \u escapes:
// control characters and those the Unicode tables leave unassigned. Taken
// once from the expression engine's tables, so they agree with what patterns
// call a character.
const std::bitset<65536>& EscapedBmp() {
  // A local static is initialised once even when several threads arrive together, so later calls
  // need no lock.
  static const std::unique_ptr<std::bitset<65536>> table = [] {
    auto bits = std::make_unique<std::bitset<65536>>();
    std::string all;
    std::vector<char32_t> at;  // the code point of each byte position
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      // Surrogates have no valid UTF-8 form, so they are marked directly and kept out of the
      // subject; this is also what allows PCRE2_NO_UTF_CHECK below.
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        bits->set(cp);
        continue;
      }
      core::utf8::Append(all, cp);
      // Gives every byte just appended the same code point: U+0080 takes two bytes, so positions
      // 128 and 129 both hold 0x80. A match offset then leads straight to its code point.
      at.resize(all.size(), cp);
    }
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("[\\p{Cc}\\p{Cn}]"), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
    // If the pattern does not compile, the table still covers the controls below U+0020, which
    // JSON forbids unescaped in a string.
    if (code == nullptr) {
      for (char32_t cp = 0; cp < 0x20; ++cp) bits->set(cp);
      return bits;
    }
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    PCRE2_SIZE start = 0;
    // The class matches a single character, so each pass marks one code point and goes on behind
    // it, until no match is left.
    while (start < all.size() && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(all.data()), all.size(), start,
                                             PCRE2_NO_UTF_CHECK, match, nullptr) >= 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      bits->set(at[ovector[0]]);
      start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return bits;
  }();
  return *table;
}

void AppendUnit(std::string& out, uint32_t unit) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

void AppendInt(std::string& out, int64_t value) { out += std::to_string(value); }

}  // namespace

void JsonLines::AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // 0x7F ends a run although JSON allows it bare: it is a control character and has to reach the
    // table.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // Runs of plain ASCII go in one piece.
      size_t j = i + 1;
      while (j < text.size()) {
        const unsigned char d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    char32_t cp;
    int length = core::utf8::DecodeOne(text, i, cp);
    if (length == 0) {  // ill-formed: one U+FFFD for the maximal ill-formed part
      cp = 0xFFFD;
      length = static_cast<int>(core::utf8::InvalidSequenceLength(text, i));
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(length);
      continue;
    }
    if (cp > 0xFFFF) {
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      AppendUnit(out, 0xD800 + (v >> 10));
      AppendUnit(out, 0xDC00 + (v & 0x3FF));
    } else if (EscapedBmp().test(cp)) {
      AppendUnit(out, static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(i, static_cast<size_t>(length)));
    }
    i += static_cast<size_t>(length);
  }
  out.push_back('"');
}

std::string JsonLines::Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

// "line" is written last and unconditionally, so each optional member can add its own comma
// without leaving a stray one.
void JsonLines::AppendHit(std::string& out, const std::string* file, const int64_t* n, std::string_view line) {
  out += '{';
  if (file != nullptr) {
    out += "\"file\":";
    AppendQuoted(out, *file);
    out += ',';
  }
  if (n != nullptr) {
    out += "\"n\":";
    AppendInt(out, *n);
    out += ',';
  }
  out += "\"line\":";
  AppendQuoted(out, line);
  out += '}';
}

std::string JsonLines::Hit(const std::optional<std::string>& file, int64_t n, std::string_view line) {
  std::string out;
  AppendHit(out, file ? &*file : nullptr, &n, line);
  return out;
}

std::string JsonLines::HitWithoutNumber(const std::optional<std::string>& file, std::string_view line) {
  std::string out;
  AppendHit(out, file ? &*file : nullptr, nullptr, line);
  return out;
}

std::string JsonLines::Record(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    AppendQuoted(out, pairs[i].first);
    out += ':';
    AppendQuoted(out, pairs[i].second);
  }
  out += '}';
  return out;
}

std::string JsonLines::Tally(std::string_view value, int64_t count) {
  std::string out = "{\"value\":";
  AppendQuoted(out, value);
  out += ",\"count\":";
  AppendInt(out, count);
  out += '}';
  return out;
}

// An empty span gives {"lines":[]}.
std::string JsonLines::Sequence(std::span<const int64_t> lines) {
  std::string out = "{\"lines\":[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ',';
    AppendInt(out, lines[i]);
  }
  out += "]}";
  return out;
}

}  // namespace tarnik::qor::investigation
