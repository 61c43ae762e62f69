// Decodes a text that arrives in pieces into UTF-8: a character cut by the
// end of one piece is finished with the next, so every piece can be cut
// anywhere. Cat and replace read long texts this way.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text_encoding.h"

namespace tarnik::qor {
class TranscodeDecoder;
}

namespace tarnik::qor::investigation {

class PieceDecoder {
 public:
  explicit PieceDecoder(const core::TextEncoding& encoding);

  // The UTF-8 of the bytes held back so far and `bytes`, up to their last
  // whole character (everything with `last`, a cut character becoming
  // U+FFFD). Valid until the next call.
  std::string_view Push(std::span<const std::byte> bytes, bool last);

  // The length of the longest prefix of `bytes` that ends on a character
  // boundary, given that `bytes` starts on one. Bytes that can never start a
  // character count as whole (a decoder replaces them), so only a character
  // cut by the end is left out.
  static size_t CompletePrefix(const core::TextEncoding& encoding, std::span<const std::byte> bytes);

 private:
  const core::TextEncoding& encoding_;
  const TranscodeDecoder* fast_;
  std::vector<std::byte> carry_;
  std::string out_;
};

}  // namespace tarnik::qor::investigation
