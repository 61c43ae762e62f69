/*
 * Settles by the source's dynamic type, in the constructor, whether reads go to the container's
 * block decoder or straight to the source, and trims container reads to whole blocks.
 */
#include "engine/forward_reader.h"

#include "container/compressed_byte_source.h"

namespace tarnik::qor {

ForwardReader::ForwardReader(core::IByteSource& source, const CancellationToken& cancel)
    : source_(source), container_(dynamic_cast<CompressedByteSource*>(&source)), cancel_(cancel) {}

int64_t ForwardReader::Read(int64_t at, std::span<std::byte> room, int64_t end) {
  if (room.empty()) return 0;
  if (container_ == nullptr) return source_.ReadAsync(at, room, cancel_);
  const int64_t stop = at + static_cast<int64_t>(room.size());
  if (stop < end) {
    const int64_t block = container_->BlockSize();
    // With 4,096-byte blocks, a read at 0 into 10,000 bytes of room is cut to 8,192.
    const int64_t aligned = stop / block * block;
    if (aligned > at) room = room.first(static_cast<size_t>(aligned - at));
  }
  return container_->ScanRead(at, room, end);
}

}  // namespace tarnik::qor
