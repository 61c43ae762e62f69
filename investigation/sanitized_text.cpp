/*
 * Copies the input only when it is not valid UTF-8, and notes where each replacement ends in both
 * texts. Assign must run before the position methods, which shift a position by the last
 * replacement ending at or before it.
 */
#include "investigation/sanitized_text.h"

#include <algorithm>
#include <cstdint>

#include "core/text/text_encoding.h"

namespace tarnik::qor::investigation {

void SanitizedText::Assign(std::string_view bytes) {
  raw_ = bytes;
  fixes_.clear();
  uint8_t bits = 0;
  // One byte with its top bit set brings the result to 0x80 or more, so pure ASCII skips the
  // validity check.
  for (const char c : bytes) bits |= static_cast<uint8_t>(c);
  ascii_ = bits < 0x80;
  copied_ = !ascii_ && !core::utf8::IsValid(bytes);
  if (!copied_) return;
  copy_.clear();
  copy_.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      copy_ += bytes[i++];
      continue;
    }
    char32_t cp;
    const int length = core::utf8::DecodeOne(bytes, i, cp);
    if (length > 0) {
      copy_.append(bytes.data() + i, static_cast<size_t>(length));
      i += static_cast<size_t>(length);
      continue;
    }
    // One replacement for the maximal ill-formed subpart, as decoders do.
    i += core::utf8::InvalidSequenceLength(bytes, i);
    copy_ += "\xEF\xBF\xBD";
    fixes_.push_back({copy_.size(), i});
  }
}

// For the bytes 61 FF 62 the copy is 5 bytes long with one fix {4, 2}: position 5 gives 2 + (5 -
// 4) = 3, and position 1 stays 1.
size_t SanitizedText::ToRaw(size_t position) const {
  auto it = std::upper_bound(fixes_.begin(), fixes_.end(), position,
                             [](size_t p, const Fix& fix) { return p < fix.text_end; });
  if (it == fixes_.begin()) return position;
  --it;
  return it->raw_end + (position - it->text_end);
}

size_t SanitizedText::ToText(size_t position) const {
  auto it = std::upper_bound(fixes_.begin(), fixes_.end(), position,
                             [](size_t p, const Fix& fix) { return p < fix.raw_end; });
  if (it == fixes_.begin()) return position;
  --it;
  return it->text_end + (position - it->raw_end);
}

}  // namespace tarnik::qor::investigation
