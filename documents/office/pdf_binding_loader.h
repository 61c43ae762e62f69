// Loads the PDF binding module the first time a PDF is read. The module is
// carried inside the program itself, so it is found wherever the program
// lies, copied or installed, without a file beside it; only the PDF library
// it links must be present on the system, as it always had to be.
#pragma once

#include "documents/office/pdf_binding/pdf_binding.h"

namespace tarnik::core::documents {

class PdfBindingLoader {
 public:
  // The binding, loaded on the first call (one thread loads; the others
  // wait). Raises UnsupportedError "PDF support could not be loaded: ..."
  // when the module or the library cannot be loaded, on every call.
  static const ZktPdfBinding& Get();
};

}  // namespace tarnik::core::documents
