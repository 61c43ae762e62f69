/*
 * Pins down how numbers are displayed, first end to end and then step by step. One table runs
 * value, code and date system through Format and compares the whole text. The later tests call the
 * steps on their own (splitting, cleaning, date detection, tokens, ticks), so a failing table row
 * can be traced to the step behind it. The tests share no state.
 */
#include "documents/office/excel_number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core::documents {
namespace {

// date1904 picks the epoch: serial 45413 under the same code reads 2024/5/1 with false and
// 2028/5/2 with true.
struct Case {
  double value;
  std::string code;
  bool date1904;
  std::string expected;
};

// Serials count days, so a second is 1/86400; (3 * 60 + 7) * kSecond stands for 00:03:07.
constexpr double kSecond = 1.0 / 86400.0;

std::string Code(int id) { return std::string(ExcelNumberFormat::BuiltInCode(id)); }

// The nearest double to 1.005 lies just below it, so rounding the stored value would give 1.00;
// cutting to 15 significant digits first restores 1.005, which rounds to 1.01. -0.4 under "0"
// rounds to zero and then loses its sign. Under "##0.0E+0" the exponent is a multiple of three,
// and 99950 becomes 99.95, then 100.0E+3: the carry does not move the exponent.
TEST(ExcelNumberFormat, RendersTheTable) {
  // A second section gets the magnitude, so -42 under "0;General" shows 42 and the minus in "0;-0"
  // is literal. Conditions are dropped, not evaluated: 3 under "[>=100]0;0.0" still takes the
  // first section. Serial 60 is a day that never existed, so 59 and 60 both read 1900-02-28.
  // Serials outside the date range show their General text.
  const Case cases[] = {
      // General
      {0, "General", false, "0"},
      {1234.5, "General", false, "1234.5"},
      {1.0 / 3.0, "General", false, "0.3333333333"},
      {1.5e12, "General", false, "1.5E+12"},
      {0.00000000005, "General", false, "5E-11"},
      {-0.5, "General", false, "-0.5"},
      {-1234567, "general", false, "-1234567"},
      {123456789012.0, "", false, "1.23457E+11"},
      {99999999999.9, "General", false, "100000000000"},
      {0.1 + 0.2, "General", false, "0.3"},
      {12345.678901234, "General", false, "12345.678901"},
      {std::nan(""), "General", false, "NaN"},
      {-INFINITY, "0.00", false, "-Infinity"},
      // Custom numeric sections
      {1234.567, "#,##0.00", false, "1,234.57"},
      {0.256, "0%", false, "26%"},
      {12345, "0.00E+00", false, "1.23E+04"},
      {0.00012345, "0.00E+00", false, "1.23E-04"},
      {1.005, "0.00", false, "1.01"},
      {2.675, "0.00", false, "2.68"},
      {-1.5, "0.00", false, "-1.50"},
      {-0.4, "0", false, "0"},
      {0.5, "0", false, "1"},
      {-2.5, "0", false, "-3"},
      {1234567, "#,##0,", false, "1,235"},
      {1234567, "0.0,,\"M\"", false, "1.2M"},
      {7, "000", false, "007"},
      {1234, "00-00", false, "12-34"},
      {123456, "00-00", false, "1234-56"},
      {0.5, "#.##", false, ".5"},
      {1e20, "0", false, "100000000000000000000"},
      {1234567.891, "#,##0.0", false, "1,234,567.9"},
      // Grouping goes on through every digit a double can have.
      {1e100, "#,##0", false, "10" + [] {
         // 1e100 has 101 digits: "10" and 33 groups of three.
         std::string groups;
         for (int i = 0; i < 33; ++i) groups += ",000";
         return groups;
       }()},
      {-1e300, "#,##0", false, "-1" + [] {
         // 1e300 has 301 digits: one leading digit and 100 groups.
         std::string groups;
         for (int i = 0; i < 100; ++i) groups += ",000";
         return groups;
       }()},
      {12345, "##0.0E+0", false, "12.3E+3"},
      {99950, "##0.0E+0", false, "100.0E+3"},
      {1234, "\"Total: \"0", false, "Total: 1234"},
      {5, "0_);(0)", false, "5 "},
      {5, "*-0", false, "5"},
      {5, "\\$0", false, "$5"},
      // Built-in codes
      {-1234, Code(37), false, "(1,234)"},
      {1234, Code(37), false, "1,234 "},
      {-5, Code(5), false, "¥-5"},
      {5, Code(5), false, "¥5"},
      {1234.5, Code(8), false, "¥1,234.50"},
      {0.1234, Code(10), false, "12.34%"},
      {5, "[$¥-411]#,##0", false, "5"},
      {-5, "0;[Red]-0", false, "-5"},
      {0, "0;-0;\"zero\"", false, "zero"},
      {0, "0;-0;\"zero\";@", false, "zero"},
      {3, "0;-0;\"zero\";@", false, "3"},
      {-3, "0;(0)", false, "(3)"},
      {3, "[>=100]0;0.0", false, "3"},
      {0.5, Code(12), false, "0.5"},
      {0.25, "# ?\?/??", false, "0.25"},
      {42, "@", false, "42"},
      {42, " @ ", false, "42"},
      {-42, "0;General", false, "42"},
      // Dates in both systems, including the fictitious 1900-02-29
      {45413, Code(14), false, "2024/5/1"},
      {45413, Code(14), true, "2028/5/2"},
      {1, "yyyy-mm-dd", false, "1900-01-01"},
      {59, "yyyy-mm-dd", false, "1900-02-28"},
      {60, "yyyy-mm-dd", false, "1900-02-28"},
      {61, "yyyy-mm-dd", false, "1900-03-01"},
      {0, "yyyy-mm-dd", true, "1904-01-01"},
      {45413, Code(31), false, "2024年5月1日"},
      {45413, Code(27), false, "2024年5月"},
      {45413, Code(28), false, "5月1日"},
      {45413, "aaaa", false, "水曜日"},
      {45413, "aaa", false, "水"},
      {45413, "ddd", false, "Wed"},
      {45413, "dddd", false, "Wednesday"},
      {45413, "mmm", false, "May"},
      {45413, "mmmm", false, "May"},
      {45413 + 30, "mmmmm", false, "M"},
      {45413 + 31, "mmmm", false, "June"},
      {45413, Code(15), false, "1-May-24"},
      {45413, Code(17), false, "May-24"},
      {45413, Code(30), false, "5/1/24"},
      {45413.5, Code(22), false, "2024/5/1 12:00"},
      {45413, "[$-411]ggge\"年\"m\"月\"d\"日\"", false, "2024年5月1日"},
      {45413, "yy/mm/dd", false, "24/05/01"},
      {5000000, Code(14), false, "5000000"},
      {-700000, Code(14), false, "-700000"},
      // Times, twelve-hour clock and elapsed time
      {0.75, Code(18), false, "6:00 PM"},
      {0.25, Code(19), false, "6:00:00 AM"},
      {0.0, Code(18), false, "12:00 AM"},
      {0.5, Code(18), false, "12:00 PM"},
      {0.75, "h:mm A/P", false, "6:00 P"},
      {1.5, Code(46), false, "36:00:00"},
      {10.0 / 24.0, Code(46), false, "10:00:00"},
      {10.0 / 24.0, Code(21), false, "10:00:00"},
      {(10.0 * 3600 + 0.9996) / 86400.0, Code(21), false, "10:00:01"},
      {0.5, Code(32), false, "12時00分"},
      {(13 * 3600 + 5 * 60 + 9) * kSecond, Code(33), false, "13時05分09秒"},
      {(3 * 60 + 7) * kSecond, Code(45), false, "03:07"},
      {12.34 * kSecond, Code(47), false, "00:12.3"},
      {12.96 * kSecond, Code(47), false, "00:13.0"},
      {12.345 * kSecond, "ss.000", false, "12.345"},
      {0.0123 * kSecond, "s.00", false, "0.01"},
      {(2 * 60 + 3) * kSecond, "m:ss", false, "2:03"},
      {(2 * 3600 + 3 * 60) * kSecond, "hh:m", false, "02:3"},
      {-0.25, "[h]:mm", false, "-6:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExcelNumberFormat::Format(c.value, c.code, c.date1904), c.expected)
        << "value " << c.value << " code " << c.code << (c.date1904 ? " (1904)" : "");
  }
}

TEST(ExcelNumberFormat, BuiltInCodes) {
  EXPECT_EQ(ExcelNumberFormat::BuiltInCode(0), "General");
  EXPECT_EQ(ExcelNumberFormat::BuiltInCode(14), "yyyy/m/d");
  EXPECT_EQ(ExcelNumberFormat::BuiltInCode(49), "@");
  EXPECT_EQ(ExcelNumberFormat::BuiltInCode(57), "yyyy\"年\"m\"月\"");
  EXPECT_EQ(ExcelNumberFormat::BuiltInCode(58), "m\"月\"d\"日\"");
  // Gaps count as unknown too: 23 and 26 lie between 22 and 27, which have codes. Negative and
  // large ids must also give General, so an id cannot index a table unchecked.
  for (int id : {23, 26, 41, 44, 59, 164, -1}) EXPECT_EQ(ExcelNumberFormat::BuiltInCode(id), "General") << id;
}

TEST(ExcelNumberFormat, SectionsKeepQuotesAndEscapes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ExcelNumberFormat::Sections("0;\"a;b\";0\\;0"), (V{"0", "\"a;b\"", "0\\;0"}));
  EXPECT_EQ(ExcelNumberFormat::Sections("0"), (V{"0"}));
  // Empty sections are kept, because a section's position decides which values it serves; dropping
  // one would give negative numbers the zero format.
  EXPECT_EQ(ExcelNumberFormat::Sections(";;"), (V{"", "", ""}));
}

TEST(ExcelNumberFormat, CleanDropsDecorationsAndFindsElapsedTime) {
  // The edge rows cover unfinished marks: "_)" becomes one space but a final "_" stays, and an
  // unclosed "[" drops the rest. Only letters from an elapsed bracket turn lower case, so
  // "[MM]:SS" gives "mm:SS".
  struct {
    std::string in, out;
    bool elapsed;
  } cases[] = {
      {"[Red]0.00", "0.00", false},
      {"[>=100]0", "0", false},
      {"[$¥-411]#,##0", "#,##0", false},
      {"[h]:mm:ss", "h:mm:ss", true},
      {"[MM]:SS", "mm:SS", true},
      {"0_)", "0 ", false},
      {"*-0", "0", false},
      {"0\\_", "0\\_", false},
      {"0_", "0_", false},
      {"\"[x]\"0", "\"[x]\"0", false},
      {"0[Red", "0", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a Clean that leaves elapsed unset fails in
    // both directions.
    bool elapsed = !c.elapsed;
    EXPECT_EQ(ExcelNumberFormat::Clean(c.in, elapsed), c.out) << c.in;
    EXPECT_EQ(elapsed, c.elapsed) << c.in;
  }
}

TEST(ExcelNumberFormat, DateTest) {
  EXPECT_TRUE(ExcelNumberFormat::IsDate("yyyy/m/d"));
  EXPECT_TRUE(ExcelNumberFormat::IsDate("mmm"));
  EXPECT_TRUE(ExcelNumberFormat::IsDate("h:mm AM/PM"));
  // The exponent's E must not pass for the date letter e, nor a quoted or escaped d for a day.
  EXPECT_FALSE(ExcelNumberFormat::IsDate("0.00E+00"));
  EXPECT_FALSE(ExcelNumberFormat::IsDate("\"day\"0"));
  EXPECT_FALSE(ExcelNumberFormat::IsDate("\\d0"));
  EXPECT_FALSE(ExcelNumberFormat::IsDate("#,##0"));
}

TEST(ExcelNumberFormat, TokensAndMinutes) {
  auto kinds = [](std::string_view code) {
    std::string k;
    for (const auto& t : ExcelNumberFormat::Tokenize(code)) k.push_back(t.kind);
    return k;
  };
  // The letter m is ambiguous: after h or before s it is a minute (n), otherwise a month. So
  // "h:mm" gives hLn but "mm/dd" gives mLd.
  EXPECT_EQ(kinds("h:mm"), "hLn");
  EXPECT_EQ(kinds("mm/dd"), "mLd");
  EXPECT_EQ(kinds("mm:ss.000"), "nLsf");
  EXPECT_EQ(kinds("yyyy\"年\"m\"月\""), "yLmL");
  EXPECT_EQ(kinds("h:mm AM/PM"), "hLnLp");
  auto tokens = ExcelNumberFormat::Tokenize("ss.000");
  ASSERT_EQ(tokens.size(), 2u);
  // The point counts: ".000" is one token of length 4 with three fraction digits.
  EXPECT_EQ(tokens[1].length, 4);
}

TEST(ExcelNumberFormat, SerialDatesToTicks) {
  // 2024-05-01T00:00:00 is 638,501,184,000,000,000 ticks since 0001-01-01.
  EXPECT_EQ(ExcelNumberFormat::ToDateTime(45413, false), 638501184000000000LL);
  EXPECT_EQ(ExcelNumberFormat::ToDateTime(45413.5, false), 638501184000000000LL + 432000000000LL);
  // These serials fall after year 9999 and before year 1. ToDateTime has to throw, not clamp, for
  // Format to show the General text.
  EXPECT_THROW(ExcelNumberFormat::ToDateTime(3652059, false), tarnik::ArgumentOutOfRangeError);
  EXPECT_THROW(ExcelNumberFormat::ToDateTime(-700000, false), tarnik::ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace tarnik::core::documents
