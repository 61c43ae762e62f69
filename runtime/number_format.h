// Culture-invariant number texts for messages and reports: "," groups
// thousands, "." is the decimal point, and rounding is half away from zero on
// the exact value of the double (0.125 -> "0.13").
#pragma once

#include <cstdint>
#include <string>

namespace tarnik {

// "1,234,567"; negative numbers keep their sign: "-1,234".
std::string FormatN0(int64_t value);
// Fixed-point with the given number of fraction digits, no grouping.
std::string FormatFixed(double value, int digits);
// Fixed-point with grouping of the integer part ("1,234.50" for N2).
std::string FormatN(double value, int digits);
inline std::string FormatF1(double value) { return FormatFixed(value, 1); }
inline std::string FormatF2(double value) { return FormatFixed(value, 2); }

}  // namespace tarnik
