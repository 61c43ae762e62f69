/*
 * Recognises UTF-32 from a detected encoding or from the first bytes inside a compressed
 * container, and builds the bilingual error that names the file to convert.
 */
#include "container/utf32_guard.h"

#include <algorithm>
#include <vector>

#include "container/compressed_byte_source.h"
#include "core/utf32_rejected.h"

namespace tarnik::qor {

bool Utf32Guard::IsUtf32(const core::TextEncoding& encoding) {
  return encoding.CodePage() == 12000 || encoding.CodePage() == 12001;
}

UnsupportedError Utf32Guard::Rejected(const std::string& name) {
  return UnsupportedError("UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): " +
                          name + " / " +
                          "UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: " + name);
}

bool Utf32Guard::TnkzIsUtf32(const std::string& path) {
  auto reader = CompressedByteSource::TryOpen(path);
  if (!reader) return false;
  int64_t length = reader->Length();
  std::vector<std::byte> head(static_cast<size_t>(std::min<int64_t>(length, 4096)));
  size_t got = 0;
  try {
    // Fewer than 4 bytes cannot hold a UTF-32 mark, so `got` stays 0 and the check sees an empty
    // head.
    if (length >= 4) got = static_cast<size_t>(reader->Read(0, head));
  } catch (const InvalidDataError&) {
    // Damaged data answers false, as does a path that TryOpen does not open.
    return false;
  } catch (const IoError&) {
    return false;
  }
  head.resize(got);
  return core::Utf32Rejected::IsUtf32Bom(head);
}

}  // namespace tarnik::qor
