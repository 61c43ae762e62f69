/*
 * Turns a cell's number into the text that a spreadsheet number format code asks for, covering
 * plain numbers, percentages, exponents, dates and times. Compile splits a code at its semicolons,
 * cleans each section and decides once whether it is general, a date or numeric; Format then picks
 * a section by the sign of the value and sends it to General, FormatDate or FormatNumber. Dates
 * pass through a token list and a whole count of milliseconds. Numbers pass through a decimal
 * digit string that must be scaled and rounded before the writer merges it with the pattern. An
 * ArgumentError raised while a section is being formatted makes Format fall back to General.
 */
#include "documents/office/excel_number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/ascii.h"
#include "runtime/civil_date.h"
#include "runtime/errors.h"
#include "runtime/strings.h"

namespace tarnik::core::documents {

namespace {

constexpr std::array<std::string_view, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthFull = {"January", "February", "March",     "April",
                                                         "May",     "June",     "July",      "August",
                                                         "September", "October", "November", "December"};
// Index 0 is Sunday in all three day tables, which must match the weekday number computed in
// FormatDate.
constexpr std::array<std::string_view, 7> kDayAbbr = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayFull = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kDayJa = {"日", "月", "火", "水", "木", "金", "土"};
constexpr std::string_view kDaySuffixJa = "曜日";

// A tick is 100 nanoseconds, so a millisecond holds 10,000 of them.
constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kTicksPerDay = kMsPerDay * kTicksPerMs;
// 9999-12-31T23:59:59.9999999 in ticks since 0001-01-01.
constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;
// Whole days from 0001-01-01 to 9999-12-31. Bounding the serial by this before any conversion
// keeps the products in milliseconds and ticks inside int64_t; the exact date range is checked
// afterwards on the ticks.
constexpr double kMaxSerial = 3'652'058.0;


// The length test comes first because substr throws when pos is past the end.
bool StartsWithIgnoreCase(std::string_view s, size_t pos, std::string_view prefix) {
  return pos + prefix.size() <= s.size() && EqualsIgnoreAsciiCase(s.substr(pos, prefix.size()), prefix);
}

bool ContainsIgnoreCase(std::string_view s, std::string_view needle) {
  // Adding the needle's size to i, instead of subtracting it from s.size(), avoids unsigned
  // wrap-around when the needle is longer than the text.
  for (size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (StartsWithIgnoreCase(s, i, needle)) return true;
  return false;
}

// Bytes of the UTF-8 character that starts at s[i] (1 for stray bytes).
size_t CharLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the string, or broken by a byte that is not a continuation
  // byte, is shortened, so a caller that steps by the result neither passes the end nor swallows
  // the next character. The caller must ensure i < s.size().
  if (i + n > s.size()) n = s.size() - i;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return k;
  return n;
}

// The minus sign is not counted in min_digits: 5 with two digits gives "05", -5 gives "-05".
// Longer numbers are never cut.
void AppendInt(std::string& out, int64_t v, int min_digits = 1) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = min_digits - static_cast<int>(r.ptr - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, r.ptr);
}

// The decimal digits of a double reduced to 15 significant digits:
// value = 0.d1d2d3... x 10^scale, digits without trailing zeros, NUL-ended.
struct Digits {
  char d[24];
  int scale = 0;
  bool negative = false;
};

// Zero becomes an empty digit string, which later steps test with d[0] == 0. The value must be
// finite, because the copy loop runs until it meets the 'e' of the scientific form; FormatNumber
// filters out the rest beforehand.
void ToDigits(double v, Digits& n) {
  n.negative = v < 0;
  if (v == 0) {
    n.d[0] = 0;
    n.scale = 0;
    return;
  }
  char buf[48];
  // Precision 14 gives one digit before the point and 14 after it, 15 in all. For 1234.5 the
  // buffer holds "1.23450000000000e+03"; the digits become "12345" and the scale 3 + 1 = 4, that
  // is 0.12345 x 10^4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 14);
  *r.ptr = 0;
  int k = 0;
  n.d[k++] = buf[0];
  const char* p = buf + 2;
  while (*p != 'e') n.d[k++] = *p++;
  int exponent = std::atoi(p + 1);
  while (k > 0 && n.d[k - 1] == '0') --k;
  n.d[k] = 0;
  n.scale = exponent + 1;
}

// Keeps pos significant digits, rounding half away from zero.
void RoundDigits(Digits& n, int pos) {
  // Works in place on the digit string. "1996" kept to 3 digits drops the 6, steps back over both
  // nines and raises the 1, leaving "2" with the same scale. A pos past the last digit changes
  // nothing, and a negative pos leaves no digits at all.
  char* dig = n.d;
  int i = 0;
  while (i < pos && dig[i] != 0) ++i;
  if (i == pos && pos >= 0 && dig[i] >= '5') {
    while (i > 0 && dig[i - 1] == '9') --i;
    // When each kept digit is a 9, or none is kept, the carry creates a new leading digit: "996"
    // at scale 0 kept to 2 digits becomes "1" at scale 1, so 0.996 turns into 1. With pos 0, 0.6
    // becomes 1 in the same way.
    if (i > 0) {
      ++dig[i - 1];
    } else {
      ++n.scale;
      dig[0] = '1';
      i = 1;
    }
  } else {
    while (i > 0 && dig[i - 1] == '0') --i;
  }
  // No digits left means the value rounded to zero, which is held with scale 0 just as ToDigits
  // does.
  if (i == 0) n.scale = 0;
  dig[i] = 0;
}

// Matches the three UTF-8 bytes of U+2030, the per mille sign.
bool IsPerMille(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         static_cast<unsigned char>(s[i + 2]) == 0xB0;
}

}  // namespace

// Ids without an entry, such as 23 to 26 and 41 to 44, give "General", so the result is always a
// usable code. Text in escaped quotes is part of the code and is later copied out literally.
std::string_view ExcelNumberFormat::BuiltInCode(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"¥\"#,##0;\"¥\"-#,##0";
    case 6: return "\"¥\"#,##0;[Red]\"¥\"-#,##0";
    case 7: return "\"¥\"#,##0.00;\"¥\"-#,##0.00";
    case 8: return "\"¥\"#,##0.00;[Red]\"¥\"-#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    case 14: return "yyyy/m/d";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "yyyy/m/d h:mm";
    case 27: return "yyyy\"年\"m\"月\"";
    case 28: return "m\"月\"d\"日\"";
    case 29: return "m\"月\"d\"日\"";
    case 30: return "m/d/yy";
    case 31: return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: return "h\"時\"mm\"分\"";
    case 33: return "h\"時\"mm\"分\"ss\"秒\"";
    case 34: return "yyyy\"年\"m\"月\"";
    case 35: return "m\"月\"d\"日\"";
    case 36: return "yyyy\"年\"m\"月\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    case 50: case 52: case 55: case 57: return "yyyy\"年\"m\"月\"";
    case 51: case 53: case 54: case 56: case 58: return "m\"月\"d\"日\"";
    default: return "General";
  }
}

// Shows at most 11 significant digits and switches to an exponent from 1e11 up and below 1e-9. It
// calls FormatNumber, which calls back here for NaN and infinities, so these must be answered
// first or the two would recurse without end.
std::string ExcelNumberFormat::General(double value) {
  if (value == 0) return "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  double magnitude = std::fabs(value);
  if (magnitude >= 1e11 || magnitude < 1e-9) return FormatNumber(value, "0.#####E+00");
  // Whole numbers are by far the most common cell values: no rounding to do.
  if (value == std::trunc(value)) {
    // The magnitude is below 1e11 here, so the cast to int64_t cannot overflow.
    std::string out;
    AppendInt(out, static_cast<int64_t>(value));
    return out;
  }
  char buf[48];
  // Precision 10 means 11 significant digits. The pattern alone limits only the decimals, so
  // without this step 12345.678901234 would show all nine of them; rounded first, it prints as
  // 12345.678901.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 10);
  double rounded = 0;
  std::from_chars(buf, r.ptr, rounded);
  return FormatNumber(rounded, "0.##########");
}

// Splits at semicolons outside quotes and not after a backslash. Quotes and backslashes stay in
// the text because Clean and the later passes still need them. There is always at least one
// section, which lets Format use index 0 without a check; an empty stretch between semicolons
// yields an empty section.
std::vector<std::string> ExcelNumberFormat::Sections(std::string_view code) {
  std::vector<std::string> sections;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      quoted = !quoted;
      current.push_back(c);
    } else if (!quoted && c == '\\' && i + 1 < code.size()) {
      current.push_back(c);
      current.push_back(code[++i]);
    } else if (!quoted && c == ';') {
      sections.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  sections.push_back(std::move(current));
  return sections;
}

// Removes what does not print. Bracketed parts such as [Red] go, "_x" becomes one space, "*x"
// disappears, and quoted or backslashed text stays marked as literal. A bracket holding just h, m
// or s letters keeps its letters in lower case and sets elapsed: "[h]:mm:ss" becomes "h:mm:ss".
std::string ExcelNumberFormat::Clean(std::string_view s, bool& elapsed) {
  elapsed = false;
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      out.push_back(c);
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      quoted = true;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      // A marker at the very end has no character to act on and is kept as it is.
      if (i + 1 >= s.size()) {
        out.push_back(c);
        continue;
      }
      size_t len = CharLength(s, i + 1);
      if (c == '\\') {
        out.push_back(c);
        out.append(s.substr(i + 1, len));
      } else if (c == '_') {
        out.push_back(' ');
      }
      // Skips the whole UTF-8 character, since stepping one byte would leave its tail in the
      // output.
      i += len;
      continue;
    }
    if (c == '[') {
      size_t close = s.find(']', i + 1);
      // Without a closing bracket the rest of the section is dropped.
      if (close == std::string_view::npos) return out;
      std::string_view inner = s.substr(i + 1, close - i - 1);
      bool time_field = !inner.empty();
      for (char k : inner)
        if (AsciiLower(k) != 'h' && AsciiLower(k) != 'm' && AsciiLower(k) != 's') time_field = false;
      if (time_field) {
        elapsed = true;
        for (char k : inner) out.push_back(AsciiLower(k));
      }
      i = close;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Expects text from Clean. The letters d, h, s and y settle the matter at once, while a, e, g, m
// and AM/PM count only when there is no digit placeholder. That keeps "0.00E+00" numeric despite
// its E, and "mm:ss.0" a date despite its 0.
bool ExcelNumberFormat::IsDate(std::string_view s) {
  bool date_part = false;
  bool digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t close = s.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size()) i += CharLength(s, i + 1);
      continue;
    }
    if (StartsWithIgnoreCase(s, i, "AM/PM")) {
      date_part = true;
      // Four here and one from the loop step over the five characters.
      i += 4;
      continue;
    }
    char l = AsciiLower(c);
    if (l == 'd' || l == 'h' || l == 's' || l == 'y') return true;
    if (l == 'a' || l == 'e' || l == 'g' || l == 'm') date_part = true;
    if (c == '#' || c == '0' || c == '?') digit = true;
  }
  return date_part && !digit;
}

// Cuts the text into runs of one repeated letter, literals, AM/PM marks and second fractions. A
// run's length carries its meaning, as in "mmm" against "mm", and FormatDate picks the output form
// by it.
std::vector<ExcelNumberFormat::DateToken> ExcelNumberFormat::Tokenize(std::string_view s) {
  std::vector<DateToken> tokens;
  auto literal = [&](std::string_view text) { tokens.push_back({'L', std::string(text), static_cast<int>(text.size())}); };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char l = AsciiLower(c);
    if (c == '"') {
      size_t close = s.find('"', i + 1);
      size_t end = close == std::string_view::npos ? s.size() : close;
      literal(s.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (c == '\\') {
      if (i + 1 < s.size()) {
        size_t len = CharLength(s, i + 1);
        literal(s.substr(i + 1, len));
        i += 1 + len;
      } else {
        literal("\\");
        ++i;
      }
    } else if (StartsWithIgnoreCase(s, i, "AM/PM")) {
      tokens.push_back({'p', "AM/PM", 5});
      i += 5;
    } else if (StartsWithIgnoreCase(s, i, "A/P")) {
      tokens.push_back({'p', "A/P", 3});
      i += 3;
    } else if (l == 'a' || l == 'd' || l == 'e' || l == 'g' || l == 'h' || l == 'm' || l == 's' || l == 'y') {
      size_t j = i;
      while (j < s.size() && AsciiLower(s[j]) == l) ++j;
      tokens.push_back({l, std::string(s.substr(i, j - i)), static_cast<int>(j - i)});
      i = j;
    } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '0' && !tokens.empty() && tokens.back().kind == 's') {
      size_t j = i + 1;
      while (j < s.size() && s[j] == '0') ++j;
      tokens.push_back({'f', std::string(s.substr(i, j - i)), static_cast<int>(j - i)});
      i = j;
    } else {
      size_t len = CharLength(s, i);
      literal(s.substr(i, len));
      i += len;
    }
  }
  // "m" next to an hour or a second is a minute, not a month.
  for (size_t k = 0; k < tokens.size(); ++k) {
    // Three or more letters spell a month name and cannot be minutes.
    if (tokens[k].kind != 'm' || tokens[k].length > 2) continue;
    bool minute = false;
    // Only the nearest token that is not a literal decides. In "yyyy/m/d h:mm" the first m sees a
    // year behind and a day ahead and stays a month, while "mm" sees the hour behind it and
    // becomes 'n'. In "mm:ss" the second scan finds the seconds.
    for (size_t b = k; b-- > 0;) {
      if (tokens[b].kind == 'L') continue;
      minute = tokens[b].kind == 'h';
      break;
    }
    if (!minute) {
      for (size_t f = k + 1; f < tokens.size(); ++f) {
        if (tokens[f].kind == 'L' || tokens[f].kind == 'f') continue;
        minute = tokens[f].kind == 's';
        break;
      }
    }
    if (minute) tokens[k].kind = 'n';
  }
  return tokens;
}

namespace {

// Base day of the serial count, as days since 1970-01-01: serial 1 is
// 1900-01-01, and the fictitious 1900-02-29 (serial 60) falls on 02-28.
int64_t BaseDays(bool date1904, bool below60) {
  // In this system serial 0 is the base day itself. In the 1900 system serial 61 counts from
  // 1899-12-30 and lands on 1900-03-01.
  if (date1904) return DaysFromCivil(1904, 1, 1);
  return below60 ? DaysFromCivil(1899, 12, 31) : DaysFromCivil(1899, 12, 30);
}

constexpr int64_t kEpochDays = 719162;  // 0001-01-01 to 1970-01-01

// The base must be chosen by the caller, because ms may already have been rounded. Throws when the
// result falls outside the years 1 to 9999.
int64_t TicksFromMilliseconds(int64_t ms, bool date1904, bool below60) {
  int64_t ticks = (BaseDays(date1904, below60) + kEpochDays) * kTicksPerDay + ms * kTicksPerMs;
  if (ticks < 0 || ticks > kMaxTicks) throw ArgumentOutOfRangeError("value", "The serial date is out of range.");
  return ticks;
}

}  // namespace

int64_t ExcelNumberFormat::ToDateTime(double value, bool date1904) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is rejected
  // too.
  if (!(std::fabs(value) <= kMaxSerial)) throw ArgumentOutOfRangeError("value", "The serial date is out of range.");
  double days = std::trunc(value);
  // Day and fraction are converted apart, so the day count stays exact. Both carry the sign of the
  // value: -1.25 gives -1 day and a quarter day further back. The fraction is cut to whole ticks
  // here, whereas FormatDate rounds to milliseconds.
  int64_t fraction_ticks = static_cast<int64_t>((value - days) * static_cast<double>(kTicksPerDay));
  int64_t ticks = (BaseDays(date1904, value < 60) + kEpochDays + static_cast<int64_t>(days)) * kTicksPerDay + fraction_ticks;
  if (ticks < 0 || ticks > kMaxTicks) throw ArgumentOutOfRangeError("value", "The serial date is out of range.");
  return ticks;
}

std::string ExcelNumberFormat::FormatDate(std::string_view cleaned, bool date1904, bool elapsed, double value) {
  return FormatDate(Tokenize(cleaned), cleaned, date1904, elapsed, value);
}

// The tokens must come from the same cleaned text, which is still searched here for a 12-hour
// mark.
std::string ExcelNumberFormat::FormatDate(const std::vector<DateToken>& tokens, std::string_view cleaned,
                                          bool date1904, bool elapsed, double value) {
  if (!(std::fabs(value) <= kMaxSerial)) throw ArgumentOutOfRangeError("value", "The serial date is out of range.");
  // Every field comes from one whole number of milliseconds, so that a time
  // such as 10:00:00 cannot print as 9:59:59 through a rounding error.
  int64_t ms = static_cast<int64_t>(std::nearbyint(value * 86400.0 * 1000.0));
  // Tested on the rounded milliseconds, so a serial a hair under 60 that rounds up to 60 uses the
  // later base.
  bool below60 = static_cast<double>(ms) / kMsPerDay < 60;
  // A shown fraction of a second of one or two digits is rounded at its last
  // digit, carrying into the seconds, so that 0.96 s under ".0" shows as 1.0.
  int fraction_digits = 3;
  for (const auto& t : tokens)
    if (t.kind == 'f') fraction_digits = std::min(fraction_digits, t.length - 1);
  if (fraction_digits < 3) {
    // One shown digit means steps of 100 ms, two mean 10 ms. For 960 ms and one digit, q is 9 and
    // r is 60; twice 60 reaches 100, so q becomes 10 and ms 1000. Negative values round away from
    // zero as well.
    int64_t unit = fraction_digits == 1 ? 100 : 10;
    int64_t q = ms / unit, r = ms % unit;
    if (2 * (r < 0 ? -r : r) >= unit) q += ms < 0 ? -1 : 1;
    ms = q * unit;
  }
  // Comes after the rounding, so that a carry reaches the seconds, minutes, hours and even the
  // date.
  int64_t ticks = TicksFromMilliseconds(ms, date1904, below60);
  int64_t days = ticks / kTicksPerDay;
  int64_t day_ms = (ticks % kTicksPerDay) / kTicksPerMs;
  CivilDate date = CivilFromDays(days - kEpochDays);
  int weekday = static_cast<int>((days + 1) % 7);  // 0001-01-01 was a Monday
  int hour_of_day = static_cast<int>(day_ms / 3'600'000);
  int minute = static_cast<int>(day_ms / 60'000 % 60);
  int second = static_cast<int>(day_ms / 1000 % 60);
  int millisecond = static_cast<int>(day_ms % 1000);

  bool twelve = ContainsIgnoreCase(cleaned, "AM/PM") || ContainsIgnoreCase(cleaned, "A/P");
  int64_t hour;
  if (elapsed) {
    // Elapsed hours count from serial 0 instead of midnight and do not wrap: 1.5 gives 36. Minutes
    // and seconds still come from the time of day.
    hour = FloorDiv(ms, 3'600'000);
  } else {
    hour = hour_of_day;
    if (twelve) {
      hour %= 12;
      // Midnight and noon both leave 0 after the modulo and are shown as 12.
      if (hour == 0) hour = 12;
    }
  }

  std::string out;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case 'L': out += t.text; break;
      // Up to three letters give the single weekday character; four or more add the suffix.
      case 'a':
        out += kDayJa[weekday];
        if (t.length >= 4) out += kDaySuffixJa;
        break;
      case 'd':
        if (t.length <= 2) AppendInt(out, date.day, t.length);
        else out += t.length == 3 ? kDayAbbr[weekday] : kDayFull[weekday];
        break;
      case 'm':
        if (t.length <= 2) AppendInt(out, date.month, t.length);
        else if (t.length == 3) out += kMonthAbbr[date.month - 1];
        else if (t.length == 5) out += kMonthFull[date.month - 1].substr(0, 1);
        else out += kMonthFull[date.month - 1];
        break;
      case 'y':
        if (t.length <= 2) AppendInt(out, date.year % 100, 2);
        else AppendInt(out, date.year);
        break;
      case 'e': AppendInt(out, date.year); break;
      case 'g': break;
      case 'h': AppendInt(out, hour, t.length >= 2 ? 2 : 1); break;
      case 'n': AppendInt(out, minute, t.length >= 2 ? 2 : 1); break;
      case 's': AppendInt(out, second, t.length >= 2 ? 2 : 1); break;
      case 'f': {
        out.push_back('.');
        char digits[3] = {static_cast<char>('0' + millisecond / 100), static_cast<char>('0' + millisecond / 10 % 10),
                          static_cast<char>('0' + millisecond % 10)};
        // Only milliseconds are held, so places past the third are filled with zeros.
        for (int k = 0; k < t.length - 1; ++k) out.push_back(k < 3 ? digits[k] : '0');
        break;
      }
      case 'p': {
        // Uses the 24-hour value, because hour may already be folded to 1 to 12. Length 5 tells
        // AM/PM from A/P.
        bool pm = hour_of_day >= 12;
        out += t.length == 5 ? (pm ? "PM" : "AM") : (pm ? "P" : "A");
        break;
      }
      default: out += t.text; break;
    }
  }
  return out;
}

namespace {

// What a numeric pattern asks for, read in one pass before anything is
// written. Placeholders are counted from the left, '#' and '0' alike.
struct NumberShape {
  // Placeholders on both sides of the point; those of the exponent are not included.
  int digit_count = 0;
  // Placeholders before the decimal point (all of them when there is none).
  int decimal_pos = -1;
  // The first '0' placeholder, and the count up to the last one: zeros
  // between them are always written.
  int first_zero = 0x7FFFFFFF;
  int last_zero = 0;
  // Powers of ten the value is multiplied by: % and ‰ up, scaling commas down.
  int scale_adjust = 0;
  bool thousand_seps = false;
  bool scientific = false;
  // With "##0.0E+0" the exponent is a multiple of the number of integer
  // placeholders, as spreadsheets show it.
  bool engineering = false;
};

// For "#,##0.00" this gives digit_count 6, decimal_pos 4, first_zero 3 and last_zero 6, with group
// separators on. The scan must skip quoted and escaped text exactly as NumberWriter::Write does,
// or the counts would not match the placeholders written.
NumberShape ReadShape(std::string_view f) {
  NumberShape s;
  int thousand_pos = -1, thousand_count = 0;
  char first_placeholder = 0;
  // Commas right after the last decimal placeholder scale too ("0.0,," shows
  // millions), as spreadsheets read them.
  int fraction_commas = 0;
  bool after_placeholder = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // Leaving after_placeholder set lets several commas in a row count. A placeholder that follows
    // resets the count, so only commas after the last one scale.
    if (c == ',' && s.decimal_pos >= 0 && after_placeholder) {
      ++fraction_commas;
      continue;
    }
    after_placeholder = c == '#' || c == '0';
    if (after_placeholder) fraction_commas = 0;
    switch (c) {
      case '#':
      case '0':
        if (first_placeholder == 0) first_placeholder = c;
        if (c == '0') {
          if (s.first_zero == 0x7FFFFFFF) s.first_zero = s.digit_count;
          ++s.digit_count;
          s.last_zero = s.digit_count;
        } else {
          ++s.digit_count;
        }
        break;
      case '.':
        if (s.decimal_pos < 0) s.decimal_pos = s.digit_count;
        break;
      case ',':
        // A comma's meaning depends on its place: between integer placeholders it asks for
        // grouping, right before the point it divides by 1000. Which one holds is known only once
        // the next comma or the end is reached, so position and count are kept. In "#,##0," the
        // first groups and the second scales, so 1234567 shows as 1,235.
        if (s.digit_count > 0 && s.decimal_pos < 0) {
          if (thousand_pos >= 0) {
            if (thousand_pos == s.digit_count) {
              ++thousand_count;
              break;
            }
            s.thousand_seps = true;
          }
          thousand_pos = s.digit_count;
          thousand_count = 1;
        }
        break;
      case '%': s.scale_adjust += 2; break;
      case '\'':
      case '"': {
        size_t close = f.find(c, i + 1);
        i = close == std::string_view::npos ? f.size() : close;
        break;
      }
      case '\\':
        if (i + 1 < f.size()) ++i;
        break;
      case 'E':
      case 'e':
        // An E is an exponent only if a zero follows, with or without a sign between. Its zeros
        // are skipped here so that they are not counted as digit placeholders.
        if ((i + 1 < f.size() && f[i + 1] == '0') ||
            (i + 2 < f.size() && (f[i + 1] == '+' || f[i + 1] == '-') && f[i + 2] == '0')) {
          size_t j = i + 1;
          if (f[j] == '+' || f[j] == '-') ++j;
          while (j < f.size() && f[j] == '0') ++j;
          i = j - 1;
          s.scientific = true;
        }
        break;
      default:
        if (IsPerMille(f, i)) {
          s.scale_adjust += 3;
          i += 2;
        }
        break;
    }
  }
  if (s.decimal_pos < 0) s.decimal_pos = s.digit_count;
  s.scale_adjust -= fraction_commas * 3;
  if (thousand_pos >= 0) {
    if (thousand_pos == s.decimal_pos) s.scale_adjust -= thousand_count * 3;
    else s.thousand_seps = true;
  }
  // Needs at least two integer placeholders, the first of them '#': "##0.0E+0" qualifies,
  // "0.00E+00" does not.
  s.engineering = s.scientific && s.decimal_pos > 1 && first_placeholder == '#';
  return s;
}

// Scales the digits and rounds them to the places the pattern shows; returns
// the integer digits before the point (the placeholders', or what an
// engineering exponent leaves).
int ScaleAndRound(Digits& n, const NumberShape& s) {
  int shown_int = s.decimal_pos;
  if (n.d[0] != 0) {
    n.scale += s.scale_adjust;
    if (!s.scientific) {
      // Integer digits plus decimals shown. For 1234.567 under "0.00" this is 4 + 3 - 1 = 6
      // digits, giving 1234.57.
      RoundDigits(n, n.scale + s.digit_count - s.decimal_pos);
    } else if (!s.engineering) {
      RoundDigits(n, s.digit_count);
    } else {
      // Picks 1 to decimal_pos integer digits so that the exponent is a multiple of decimal_pos.
      // Under "##0.0E+0", 12345 has scale 5, so 2 digits are shown before the point, 3 are kept,
      // and the result is 12.3E+3.
      shown_int = static_cast<int>(FloorMod(n.scale - 1, s.decimal_pos)) + 1;
      RoundDigits(n, shown_int + s.digit_count - s.decimal_pos);
      // Rounding may carry into a new digit, so the split is worked out again: 999.96 rounds to
      // "1" at scale 4, which moves from 3 integer digits to 1 and prints 1.0E+3.
      if (n.d[0] != 0) shown_int = static_cast<int>(FloorMod(n.scale - 1, s.decimal_pos)) + 1;
    }
  } else {
    n.scale = 0;
  }
  if (s.engineering && n.d[0] == 0) shown_int = 1;
  return shown_int;
}

// Writes the pattern's characters with the rounded digits in place of its
// placeholders, the point, group separators and exponent where they belong.
class NumberWriter {
 public:
  // Reads the scale, so the digits must already be rounded. It keeps references to both
  // structures, which must outlive the writer.
  NumberWriter(const Digits& n, const NumberShape& s, int shown_int) : n_(n), s_(s), shown_int_(shown_int) {
    // Zeros to write, counted like dig_pos_ from the point: integer places
    // down to first_zero_, fraction places down to last_zero_ (negative).
    first_zero_ = s.first_zero < s.decimal_pos ? s.decimal_pos - s.first_zero : 0;
    last_zero_ = s.last_zero > s.decimal_pos ? s.decimal_pos - s.last_zero : 0;
    if (s.scientific) {
      dig_pos_ = s.decimal_pos;
      adjust_ = s.engineering ? shown_int - s.decimal_pos : 0;
    } else {
      // Starts at the larger of the value's integer digits and the placeholders. For 0.05 under
      // "0.00" dig_pos_ is 1 and adjust_ is -1 - 1 = -2, so two places are filled with zeros
      // before the 5 is taken.
      dig_pos_ = n.scale > s.decimal_pos ? n.scale : s.decimal_pos;
      adjust_ = n.scale - s.decimal_pos;
    }
    // The next position (counted in remaining integer digits) after which a
    // group separator goes: the largest multiple of 3 below the digit count,
    // then every third one down to 3. A double has up to 309 integer digits.
    if (s.thousand_seps) {
      // Counts the integer digits that will really be written. Forced zeros matter too: 5 under
      // "0,000" has one digit but writes four, and so gets its separator as 0,005.
      int total_digits = dig_pos_ + (adjust_ < 0 ? adjust_ : 0);
      int num_digits = first_zero_ > total_digits ? first_zero_ : total_digits;
      if (num_digits > 3) next_sep_ = (num_digits - 1) / 3 * 3;
    }
    exponent_pending_ = s.scientific;
  }

  // Works once per writer, because it moves the output away and uses up the digits.
  std::string Write(std::string_view f) {
    out_.reserve(f.size() + 24);
    for (size_t i = 0; i < f.size(); ++i) {
      char c = f[i];
      // Surplus digits go out before the first placeholder or the point. For 1234 under "0", three
      // are written here and the placeholder takes the 4.
      if (adjust_ > 0 && (c == '#' || c == '0' || c == '.')) PutSurplusDigits();
      switch (c) {
        case '#':
        case '0': PutPlaceholder(); break;
        case '.': PutPoint(); break;
        case ',': break;
        case '\'':
        case '"': {
          size_t close = f.find(c, i + 1);
          size_t end = close == std::string_view::npos ? f.size() : close;
          out_.append(f.substr(i + 1, end - i - 1));
          i = end;
          break;
        }
        case '\\':
          // Only the first byte is taken. Further bytes of a UTF-8 character reach the default
          // case, as none of them equals an ASCII pattern character.
          if (i + 1 < f.size()) out_.push_back(f[++i]);
          break;
        case 'E':
        case 'e': i = PutExponent(f, i); break;
        default: out_.push_back(c); break;
      }
    }
    // The sign goes before everything, literal text included. A value rounded to zero has no
    // digits left and gets none: -0.001 under "0.00" prints 0.00.
    if (n_.negative && n_.d[0] != 0) out_.insert(out_.begin(), '-');
    return std::move(out_);
  }

 private:
  // Callers lower dig_pos_ after this call, so here it is still the place of the digit being
  // written. For 1234 the 1 is at place 4 and next_sep_ is 3, so the comma follows it.
  void PutDigit(char ch) {
    out_.push_back(ch);
    if (s_.thousand_seps && dig_pos_ > 1 && next_sep_ > 0 && dig_pos_ == next_sep_ + 1) {
      out_.push_back(',');
      next_sep_ -= 3;
    }
  }

  // Integer digits beyond the placeholders are all written.
  void PutSurplusDigits() {
    while (adjust_ > 0) {
      // Digits run out after at most 15, and larger numbers are filled up with zeros.
      PutDigit(*dig_ != 0 ? *dig_++ : '0');
      --dig_pos_;
      --adjust_;
    }
  }

  // '#' and '0' act alike, because the place alone decides whether an empty position prints a
  // zero. While adjust_ is negative no digit is taken, since the value has none that far left.
  void PutPlaceholder() {
    char ch;
    if (adjust_ < 0) {
      ++adjust_;
      ch = dig_pos_ <= first_zero_ ? '0' : 0;
    } else {
      ch = *dig_ != 0 ? *dig_++ : dig_pos_ > last_zero_ ? '0' : 0;
    }
    if (ch != 0) PutDigit(ch);
    --dig_pos_;
  }

  void PutPoint() {
    // Written only if a forced zero or a remaining digit follows, so 5 under "0.##" prints as 5
    // without a point.
    if (dig_pos_ != 0 || point_written_) return;
    if (last_zero_ < 0 || (s_.decimal_pos < s_.digit_count && *dig_ != 0)) {
      out_.push_back('.');
      point_written_ = true;
    }
  }

  // The E (or e) at `i` and what follows it; returns the last index used.
  // Only the first exponent of a pattern is one; later ones are literal.
  size_t PutExponent(std::string_view f, size_t i) {
    const char c = f[i];
    if (!exponent_pending_) {
      out_.push_back(c);
      while (i + 1 < f.size() && (f[i + 1] == '+' || f[i + 1] == '-' || f[i + 1] == '0')) out_.push_back(f[++i]);
      return i;
    }
    bool plus = false;
    size_t j = i + 1;
    if (j < f.size() && (f[j] == '+' || f[j] == '-')) {
      plus = f[j] == '+';
      ++j;
    }
    int zeros = 0;
    while (j < f.size() && f[j] == '0') {
      ++zeros;
      ++j;
    }
    if (zeros > 10) zeros = 10;
    // Takes off the integer digits already shown: 12345 under "0.00E+00" has scale 5 and one
    // integer placeholder, so the exponent is 4 and prints as E+04.
    int exponent = n_.d[0] == 0 ? 0 : n_.scale - (s_.engineering ? shown_int_ : s_.decimal_pos);
    out_.push_back(c);
    if (exponent < 0) out_.push_back('-');
    else if (plus) out_.push_back('+');
    AppendInt(out_, exponent < 0 ? -exponent : exponent, zeros);
    exponent_pending_ = false;
    // Write's loop adds one, so the index returned is the last one consumed.
    return j - 1;
  }

  const Digits& n_;
  const NumberShape& s_;
  const int shown_int_;
  int first_zero_ = 0;
  int last_zero_ = 0;
  // Integer places still to write (0 at the point, negative after it).
  int dig_pos_ = 0;
  // Digits the value has beyond the integer placeholders (positive), or
  // placeholders it leaves empty (negative).
  int adjust_ = 0;
  int next_sep_ = 0;
  // The next digit to write. This initializer relies on n_ being declared, and therefore
  // initialized, earlier.
  const char* dig_ = n_.d;
  bool point_written_ = false;
  bool exponent_pending_ = false;
  std::string out_;
};

}  // namespace

// The order is fixed: rounding needs the shape of the pattern, and the writer needs the rounded
// digits.
std::string ExcelNumberFormat::FormatNumber(double value, std::string_view f) {
  if (!std::isfinite(value)) return General(value);
  Digits n;
  ToDigits(value, n);
  const NumberShape shape = ReadShape(f);
  const int shown_int = ScaleAndRound(n, shape);
  return NumberWriter(n, shape, shown_int).Write(f);
}

// Does all the work that depends on the code alone, so one plan can serve many values. A general
// plan has no sections, which is why Format tests that flag before it indexes them.
ExcelNumberFormat::Plan ExcelNumberFormat::Compile(std::string_view code) {
  Plan plan;
  plan.general = code.empty() || EqualsIgnoreAsciiCase(code, "General");
  if (plan.general) return plan;
  for (const std::string& text : Sections(code)) {
    Plan::Section section;
    section.cleaned = Clean(text, section.elapsed);
    section.general = EqualsIgnoreAsciiCase(section.cleaned, "General") || Trim(section.cleaned) == "@";
    if (!section.general) {
      section.date = IsDate(section.cleaned);
      if (section.date) {
        section.tokens = Tokenize(section.cleaned);
      } else {
        // Marks patterns such as "# ?/?", which Format prints through General, so 0.5 shows as
        // 0.5.
        section.fraction = section.cleaned.find('/') != std::string::npos && section.cleaned.find('?') != std::string::npos;
        section.numeric = section.cleaned;
        bool quoted = false;
        for (char& c : section.numeric) {
          if (c == '"') quoted = !quoted;
          else if (c == '?' && !quoted) c = '#';
        }
      }
    }
    plan.sections.push_back(std::move(section));
  }
  return plan;
}

std::string ExcelNumberFormat::Format(double value, const Plan& plan, bool date1904) {
  if (plan.general) return General(value);
  try {
    size_t index = 0;
    bool absolute = false;
    // A section of its own for negatives supplies its own sign, so the value goes in without one:
    // -5 under "0;(0)" prints (5). With a single section the value keeps its minus. Zero uses the
    // third section if there is one, otherwise the first.
    if (value < 0 && plan.sections.size() >= 2) {
      index = 1;
      absolute = true;
    } else if (value == 0 && plan.sections.size() >= 3) {
      index = 2;
    }
    const Plan::Section& section = plan.sections[index];
    double shown = absolute ? std::fabs(value) : value;
    if (section.general) return General(shown);
    // Dates get the signed value even from the second section, since the sign is part of the
    // serial.
    if (section.date) return FormatDate(section.tokens, section.cleaned, date1904, section.elapsed, value);
    if (section.fraction) return General(value);
    return FormatNumber(shown, section.numeric);
  } catch (const ArgumentError&) {
    return General(value);
  }
}

// Compiles the code on every call; a caller with many values for one code can keep the Plan and
// use the other overload.
std::string ExcelNumberFormat::Format(double value, std::string_view code, bool date1904) {
  return Format(value, Compile(code), date1904);
}

}  // namespace tarnik::core::documents
