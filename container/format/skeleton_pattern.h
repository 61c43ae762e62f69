// Judges a search pattern on line shapes. A pattern made only of symbols,
// digit classes, tabs, groups, alternations, quantifiers and anchors can only
// ever match the symbol and digit bytes of a line, which a line's shape keeps
// one to one; so it matches the line exactly when it matches the shape, and
// one test per shape decides every line of that shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tarnik::qor::skeleton {

enum class SkeletonVerdict : uint8_t { NoMatch = 0, Match = 1, Undecided = 2 };

class SkeletonPattern {
 public:
  ~SkeletonPattern();
  SkeletonPattern(SkeletonPattern&&) noexcept;
  SkeletonPattern& operator=(SkeletonPattern&&) noexcept;

  // A tab, or printable ASCII that is neither a letter nor a digit.
  static bool IsSymbol(uint32_t c);
  // A pattern for a literal made only of symbols; nothing otherwise.
  static std::optional<SkeletonPattern> ForLiteral(std::string_view literal);
  // A pattern for an expression the shape grammar accepts (after the dialect's
  // normalisation); nothing otherwise.
  static std::optional<SkeletonPattern> ForRegex(std::string_view pattern, bool clear_digit_mark);

  // The verdict for every line of one shape; truncated: the shape shows only
  // the first classes of longer lines.
  SkeletonVerdict Decide(std::string_view skeleton, bool truncated) const;

  bool DigitMark() const { return digit_mark_; }
  // The expression as handed to the linear-time engine.
  const std::string& Compiled() const { return compiled_; }

 private:
  SkeletonPattern(std::unique_ptr<re2::RE2> regex, std::string compiled, bool digit_mark);
  static std::optional<SkeletonPattern> Compile(std::string compiled, bool digit_mark);

  std::unique_ptr<re2::RE2> regex_;
  std::string compiled_;
  bool digit_mark_ = false;
};

}  // namespace tarnik::qor::skeleton
