// What a container build of a plain file takes from the file's head: its
// encoding, byte-order mark, lines per block and line end.
#pragma once

#include <cstdint>
#include <string>

#include "core/text/document_session.h"

namespace tarnik::qor {

struct TextShape {
  const core::TextEncoding* Encoding = nullptr;
  int32_t BomLength = 0;
  int32_t BlockLines = core::DocumentSession::kBlockLines;
  core::NewlineStyle Newline = core::NewlineStyle::Lf;

  static TextShape Of(const std::string& path) {
    auto session = core::DocumentSession::Open(path);
    TextShape shape{&session->Document().Encoding(), session->Document().BomLength(),
                    session->Document().BlockLines(), session->Newline()};
    session->Dispose();
    return shape;
  }
};

}  // namespace tarnik::qor
