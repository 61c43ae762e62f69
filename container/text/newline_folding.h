// How an input's lines end, and the folding of those line ends to LF on the
// way into a container (and back out of it on restore). Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/text/text_encoding.h"

namespace tarnik::qor {

// Stored in 32 bits; the numbers are part of the container's source records.
enum class NewlineFold : int32_t {
  None = 0,  // line ends stay, except that a CR LF pair met by a fold becomes LF
  CrLf = 1,  // lines end in CR LF; each pair becomes LF
  Cr = 2,    // lines end in a lone CR; CR LF pairs and lone CRs become LF
};

class NewlineFolding {
 public:
  struct Counts {
    int64_t CrLf = 0;
    int64_t Cr = 0;  // lone CRs
    int64_t Lf = 0;  // lone LFs
    bool operator==(const Counts&) const = default;
  };

  // "crlf", "cr", or nothing for every other value.
  static std::optional<std::string_view> NameOf(NewlineFold fold);
  // The inverse of NameOf; exact comparison, so "CRLF" is None.
  static NewlineFold FromName(std::optional<std::string_view> name);

  // Line ends of a sample: in UTF-16 by whole units, else by
  // bytes. A CR that ends the sample counts as lone.
  static Counts Count(std::span<const std::byte> bytes, core::CodePage code_page);
  // The fold an input needs, judged from its head after the byte-order mark:
  // Cr when lone CRs outnumber both others, CrLf when pairs are at least as
  // many as lone LFs (and present), else None.
  static NewlineFold Decide(const core::TextEncoding& encoding, std::span<const std::byte> sample);

  // Folds UTF-8 bytes in place and returns the new length: every CR directly
  // followed by LF is dropped; any other CR becomes LF under Cr and stays
  // otherwise.
  static size_t Fold(std::span<std::byte> bytes, NewlineFold fold);

  // The reverse of a fold for a restore: Cr writes every LF as CR, CrLf as CR
  // LF, anything else copies. Returns the units written; a destination too
  // short for the result raises ArgumentError.
  static size_t Unfold(std::span<const char16_t> chars, std::span<char16_t> destination, NewlineFold fold);
  static size_t UnfoldBytes(std::span<const std::byte> bytes, std::span<std::byte> destination, NewlineFold fold);
};

}  // namespace tarnik::qor
