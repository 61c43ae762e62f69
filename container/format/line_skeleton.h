// The shape of one line: every ASCII digit becomes "9", every run of ASCII
// letters one "a", every run of non-ASCII bytes one "u", and every other byte
// stays itself. Lines of a machine-written log fall into few shapes, which is
// what lets a search decide whole groups of lines at once.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnik::qor::skeleton {
namespace detail {

constexpr std::array<char, 256> BuildSkeletonClasses() {
  std::array<char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (b >= '0' && b <= '9') c = '9';
    else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) c = 'a';
    else if (b >= 0x80) c = 'u';
    t[b] = c;
  }
  return t;
}

}  // namespace detail

class LineSkeleton {
 public:
  // Class bytes kept of one line; longer skeletons are cut and marked truncated.
  static constexpr int32_t kMaxLength = 160;
  // Characters of a key: the class bytes and an LF when truncated.
  static constexpr int32_t kMaxKeyLength = kMaxLength + 1;

  // Writes the skeleton of `line` (its bytes without the LF; a final CR is
  // left out) into `destination` (kMaxLength bytes) and returns its length.
  static int32_t Compute(std::string_view line, char* destination, bool& truncated);

  // The class byte of one input byte.
  static char ClassOf(uint8_t b) { return kClasses[b]; }

 private:
  static constexpr std::array<char, 256> kClasses = detail::BuildSkeletonClasses();
};

}  // namespace tarnik::qor::skeleton
