// zkt refuses UTF-32 text rather than misread it; this is the one refusal
// message (both languages at once).
#pragma once

#include <string>

#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor {

class Utf32Guard {
 public:
  // UTF-32 in either byte order.
  static bool IsUtf32(const core::TextEncoding& encoding);
  // The not-supported error naming the input's file name (the caller raises it).
  static UnsupportedError Rejected(const std::string& name);
};

}  // namespace tarnik::qor
