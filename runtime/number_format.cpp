/*
 * Turns doubles and 64-bit integers into decimal text. FormatFixed and FormatN share Format, which
 * settles NaN and the infinities, has Round produce the digits of the magnitude, and then adds
 * sign, grouping and point. FormatN0 has nothing to round and groups its digits directly.
 */
#include "runtime/number_format.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace tarnik {

namespace {

std::string Group(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // A comma goes in when the digits still to come are a multiple of three: "1234567" gets one at
    // i = 1 (6 left) and at i = 4 (3 left).
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Integer and fraction digits of |value| rounded half away from zero.
void Round(double value, int digits, std::string& int_part, std::string& frac_part) {
  // glibc prints the exact binary value; 40 extra digits decide the rounding.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits + 40, std::fabs(value));
  std::string s(buf);
  auto dot = s.find('.');
  std::string ip = s.substr(0, dot);
  std::string fp = s.substr(dot + 1);
  // The first dropped digit decides: 0.125 with 2 digits has '5' there, so kept "012" becomes
  // "013", split into "0" and "13".
  bool up = fp[digits] >= '5';
  std::string kept = ip + fp.substr(0, digits);
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0) {
      if (kept[i] == '9') {
        kept[i] = '0';
        --i;
      } else {
        ++kept[i];
        break;
      }
    }
    // The carry ran past the first digit: 9.99 with 1 digit goes from "99" to "00" to "100", which
    // splits into "10" and "0".
    if (i < 0) kept.insert(kept.begin(), '1');
  }
  int_part = kept.substr(0, kept.size() - digits);
  frac_part = kept.substr(kept.size() - digits);
}

bool IsZero(const std::string& a, const std::string& b) {
  for (char c : a) if (c != '0') return false;
  for (char c : b) if (c != '0') return false;
  return true;
}

std::string Format(double value, int digits, bool group) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (digits < 0) digits = 0;
  std::string ip, fp;
  Round(value, digits, ip, fp);
  std::string out;
  // The sign depends on the rounded digits, so -0.04 with 1 digit gives "0.0" and not "-0.0".
  if (value < 0 && !IsZero(ip, fp)) out.push_back('-');
  out += group ? Group(ip) : ip;
  if (digits > 0) {
    out.push_back('.');
    out += fp;
  }
  return out;
}

}  // namespace

std::string FormatN0(int64_t value) {
  bool negative = value < 0;
  // Negated as unsigned, because the magnitude of the smallest int64_t does not fit in int64_t.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = Group(std::to_string(magnitude));
  return negative ? "-" + out : out;
}

std::string FormatFixed(double value, int digits) { return Format(value, digits, false); }
std::string FormatN(double value, int digits) { return Format(value, digits, true); }

}  // namespace tarnik
