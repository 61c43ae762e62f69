// The source-kind strings that containers record for documents, and back.
#pragma once

#include <string>
#include <string_view>

namespace tarnik::core::documents {

class OfficeSidecarKinds {
 public:
  // 1 "docx"; 2 "xlsx" ("xlsxRaw" with raw cells); 3 "pdf". Any other kind
  // throws ArgumentOutOfRangeError naming "kind".
  static std::string KindOf(int kind, bool raw);
  // "docx" 1, "xlsx" and "xlsxRaw" 2, "pdf" 3; every other text 0 (exact,
  // case-sensitive comparison).
  static int KindOf(std::string_view kind);
};

}  // namespace tarnik::core::documents
