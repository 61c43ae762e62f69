/*
 * Tells UTF-32 by its code page and builds the bilingual error, which repeats the file name after
 * each language so that either half can be read alone.
 */
#include "container/text/utf32_guard.h"

namespace tarnik::qor {

bool Utf32Guard::IsUtf32(const core::TextEncoding& encoding) {
  return encoding.CodePage() == core::CodePage::Utf32Le || encoding.CodePage() == core::CodePage::Utf32Be;
}

UnsupportedError Utf32Guard::Rejected(const std::string& name) {
  return UnsupportedError("UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): " +
                          name + " / " +
                          "UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: " + name);
}

}  // namespace tarnik::qor
