#include "container/format/line_skeleton.h"

namespace tarnik::qor::skeleton {

int32_t LineSkeleton::Compute(std::string_view line, char* destination, bool& truncated) {
  size_t n = line.size();
  if (n > 0 && line[n - 1] == '\r') --n;
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  int32_t written = 0;
  char last = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = kClasses[p[i]];
    // Runs of letters and of non-ASCII bytes collapse; digits and symbols never do.
    if ((c == 'a' || c == 'u') && c == last) continue;
    if (written == kMaxLength) {
      truncated = true;
      return written;
    }
    destination[written++] = c;
    last = c;
  }
  truncated = false;
  return written;
}

}  // namespace tarnik::qor::skeleton
