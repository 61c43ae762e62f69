// zkt refuses UTF-32 text rather than misread it; this is the one refusal
// message (both languages at once).
#pragma once

#include <string>

#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor {

class Utf32Guard {
 public:
  // Code page 12000 or 12001.
  static bool IsUtf32(const core::TextEncoding& encoding);
  // The not-supported error naming the input's file name (the caller raises it).
  static UnsupportedError Rejected(const std::string& name);
};

}  // namespace tarnik::qor
