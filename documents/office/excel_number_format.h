// Renders a numeric spreadsheet cell the way the spreadsheet shows it, from
// the cell's number-format code, so that a search for "2024/5/1" or "1,234.57"
// finds the cell. Anything it does not render (fractions, text formats,
// failures) falls back to the General form. Output is culture-invariant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::core::documents {

class ExcelNumberFormat {
 public:
  // The format code of a built-in format id; "General" for ids without one.
  static std::string_view BuiltInCode(int id);

  // The displayed text of value under code. Never fails: anything that cannot
  // be rendered gives the General form.
  static std::string Format(double value, std::string_view code, bool date1904);

  // The General form: up to 11 significant digits, scientific for very large
  // or very small magnitudes.
  static std::string General(double value);

  // --- the steps of Format, public so that they can be tested one by one ---

  // Splits a code at ";" outside quotes and not escaped; quotes stay.
  static std::vector<std::string> Sections(std::string_view code);

  // Drops colours, conditions, locale tags, fill and spacing instructions;
  // turns elapsed-time brackets ([h], [mm]) into plain letters and says so.
  static std::string Clean(std::string_view section, bool& elapsed);

  static bool IsDate(std::string_view cleaned);

  struct DateToken {
    // 'L' literal, or one of a d e f g h m n p s y (n: minute).
    char kind;
    std::string text;  // literal text, or the token's letters
    int length;
    bool operator==(const DateToken&) const = default;
  };
  static std::vector<DateToken> Tokenize(std::string_view cleaned);

  // Serial number to 100-ns ticks since 0001-01-01; throws
  // ArgumentOutOfRangeError outside the representable range.
  static int64_t ToDateTime(double value, bool date1904);

  static std::string FormatDate(std::string_view cleaned, bool date1904, bool elapsed, double value);
  static std::string FormatDate(const std::vector<DateToken>& tokens, std::string_view cleaned, bool date1904,
                                bool elapsed, double value);

  // A format code taken apart once, for the many cells that share it.
  struct Plan {
    struct Section {
      std::string cleaned;   // Clean's result
      std::string numeric;   // the pattern for FormatNumber ("?" as "#")
      std::vector<DateToken> tokens;
      bool elapsed = false;
      bool general = false;  // General or "@"
      bool date = false;
      bool fraction = false;
    };
    bool general = true;
    std::vector<Section> sections;
  };
  static Plan Compile(std::string_view code);
  static std::string Format(double value, const Plan& plan, bool date1904);

  // The custom numeric format of one section ("#,##0.00", "0%", "0.00E+00"),
  // with the value reduced to 15 significant digits and rounded half away
  // from zero. A negative value is written with a leading "-".
  static std::string FormatNumber(double value, std::string_view pattern);
};

}  // namespace tarnik::core::documents
