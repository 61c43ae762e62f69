/*
 * Wraps one read of the inner source so that the pushed source learns of its end or error before
 * the caller does.
 */
#include "investigation/tee_text_source.h"

namespace tarnik::qor::investigation {

int32_t TeeTextSource::ReadBlock(std::span<std::byte> destination) {
  int32_t n;
  try {
    n = inner_.ReadBlock(destination);
  } catch (...) {
    pushed_.Complete(std::current_exception());
    throw;
  }
  if (n > 0) {
    if (push_bytes_) pushed_.Push(destination.first(static_cast<size_t>(n)));
  }
  else pushed_.Complete();
  return n;
}

}  // namespace tarnik::qor::investigation
