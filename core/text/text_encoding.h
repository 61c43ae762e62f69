// A text codec for one code page. Decoding always yields UTF-8 and replaces
// bytes that do not decode with U+FFFD; encoding replaces characters the code
// page cannot hold with "?". The legacy code pages go through iconv; UTF-8,
// UTF-16 and UTF-32 are converted by hand because they sit on hot paths.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/text/code_page.h"

namespace tarnik::core {

class TextEncoding {
 public:
  // Any value CodePage does not name raises UnsupportedError.
  static const TextEncoding& ForCodePage(core::CodePage code_page);
  static const TextEncoding& Utf8() { return ForCodePage(core::CodePage::Utf8); }

  core::CodePage CodePage() const { return code_page_; }
  // The name the code page is known by ("utf-8", "shift_jis", "euc-jp", ...).
  const std::string& Name() const { return name_; }
  // Bytes per code unit: 1, 2 or 4.
  int UnitSize() const { return unit_size_; }
  // ASCII characters are stored as the same single bytes.
  bool IsAsciiCompatible() const { return unit_size_ == 1; }

  std::string Decode(std::span<const std::byte> bytes) const;
  std::string Decode(std::string_view bytes) const {
    return Decode(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  }
  // Appends the decoded text to `out` (no allocation when `out` has room).
  void DecodeAppend(std::span<const std::byte> bytes, std::string& out) const;
  std::string Encode(std::string_view utf8) const;

 private:
  TextEncoding(core::CodePage code_page, std::string name, const char* iconv_name, int unit_size)
      : code_page_(code_page), name_(std::move(name)), iconv_name_(iconv_name), unit_size_(unit_size) {}
  core::CodePage code_page_;
  std::string name_;
  const char* iconv_name_;
  int unit_size_;
};

// UTF-8 helpers shared by every layer that handles text.
namespace utf8 {
// Appends the UTF-8 form of a code point.
void Append(std::string& out, char32_t cp);
// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// values above U+10FFFF).
bool IsValid(std::string_view bytes);
// Bytes of the ill-formed sequence at `pos`: its maximal valid prefix (at
// least 1), which decoders replace with a single U+FFFD.
size_t InvalidSequenceLength(std::string_view bytes, size_t pos);
// Copies the bytes, replacing each ill-formed sequence (maximal subpart) with
// one U+FFFD, as the usual UTF-8 decoders do.
void Sanitize(std::string_view bytes, std::string& out);
// Decodes one code point at `pos`; returns its length, or 0 for an
// ill-formed sequence (then cp is U+FFFD and one byte should be skipped).
int DecodeOne(std::string_view bytes, size_t pos, char32_t& cp);
}  // namespace utf8

}  // namespace tarnik::core
