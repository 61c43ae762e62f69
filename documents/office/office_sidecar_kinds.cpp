/*
 * Maps document kinds to the strings containers record and back; the raw flag is lost on the way
 * back, since "xlsx" and "xlsxRaw" both give 2.
 */
#include "documents/office/office_sidecar_kinds.h"

#include "runtime/errors.h"

namespace tarnik::core::documents {

std::string OfficeSidecarKinds::KindOf(int kind, bool raw) {
  switch (kind) {
    case 1: return "docx";
    case 2: return raw ? "xlsxRaw" : "xlsx";
    case 3: return "pdf";
    default: throw ArgumentOutOfRangeError("kind");
  }
}

int OfficeSidecarKinds::KindOf(std::string_view kind) {
  if (kind == "docx") return 1;
  if (kind == "xlsx" || kind == "xlsxRaw") return 2;
  if (kind == "pdf") return 3;
  return 0;
}

}  // namespace tarnik::core::documents
