/*
 * Counts the bytes read from a file in a record that is shared with whoever reports progress and
 * that outlives the stream.
 */
#include "container/text/sequential_position.h"

namespace tarnik::qor {

TrackedFileStream::TrackedFileStream(const std::string& path)
    : file_(path), progress_(std::make_shared<FileProgress>()) {}

TrackedFileStream::~TrackedFileStream() { progress_->Closed.store(true, std::memory_order_release); }

size_t TrackedFileStream::Read(std::span<std::byte> destination) {
  const size_t n = file_.Read(destination);
  // Adds what was really read, so a short read does not overstate the position.
  progress_->Position.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return n;
}

void TrackedFileStream::Close() {
  file_.Close();
  // Release order pairs with the acquire load in SequentialPosition::Of.
  progress_->Closed.store(true, std::memory_order_release);
}

}  // namespace tarnik::qor
