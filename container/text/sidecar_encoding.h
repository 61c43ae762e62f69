// Whether a plain file must reach its container through the transcoding
// wrapper rather than the plain build.
#pragma once

#include <string>

namespace tarnik::qor {

class SidecarEncoding {
 public:
  // True for Shift_JIS, EUC-JP and UTF-16 heads, for UTF-8 with a byte-order
  // mark and for UTF-8 whose lines end in a lone CR. Never fails: a file that
  // cannot be read answers false and the caller's next step reports why.
  static bool FileNeedsTranscoding(const std::string& path);
};

}  // namespace tarnik::qor
