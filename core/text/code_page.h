// The code pages a text can be in, by their Windows numbers. The numbers are
// what messages show, so each keeps its value; convert with static_cast only
// where a number is written out.
#pragma once

#include <cstdint>

namespace tarnik::core {

enum class CodePage : int32_t {
  ShiftJis = 932,  // Windows Shift_JIS
  Utf16Le = 1200,
  Utf16Be = 1201,
  Utf32Le = 12000,
  Utf32Be = 12001,
  UsAscii = 20127,
  EucJpJis = 20932,  // EUC-JP with the plain JIS table
  Latin1 = 28591,
  EucJp = 51932,  // EUC-JP with the Windows mapping
  Utf8 = 65001,
};

}  // namespace tarnik::core
