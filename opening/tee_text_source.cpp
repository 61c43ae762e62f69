/*
 * Forwards reads to the inner source and feeds their bytes, end or failure to the pushed source.
 */
#include "opening/tee_text_source.h"

namespace tarnik::qor {

int32_t TeeTextSource::ReadBlock(std::span<std::byte> destination) {
  int32_t n;
  try {
    n = inner_.ReadBlock(destination);
  } catch (...) {
    // Without this the search would wait for bytes that no longer come.
    pushed_.Complete(std::current_exception());
    throw;
  }
  if (n > 0) {
    if (push_bytes_) pushed_.Push(destination.first(static_cast<size_t>(n)));
  }
  else pushed_.Complete();
  return n;
}

void TeeTextSource::VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) {
  if (BeforeVerify) BeforeVerify();
  inner_.VerifyComplete(written, crc, suffix_crc);
}

}  // namespace tarnik::qor
