/*
 * Streams the rest of an overlong line in chunks, running the matcher over carried-over bytes plus
 * each fresh chunk, and returns at the first separator byte. After a match the matcher is no
 * longer called, but reading goes on to find the line's end and feed the sink.
 */
#include "core/text/long_line.h"

#include <algorithm>
#include <cstring>

#include "runtime/buffer_pool.h"

namespace tarnik::core {

LongLine::Result LongLine::ScanRestAsync(IByteSource& source, int64_t start, int64_t end, uint8_t separator_byte,
                                         std::span<const std::byte> head, const Matcher& matcher, const Sink& sink,
                                         const CancellationToken& cancellation) {
  PooledBuffer buffer = BufferPool::Shared().Rent(head.size() + kStep);
  std::byte* buf = buffer.data();
  if (!head.empty()) std::memcpy(buf, head.data(), head.size());
  size_t kept = head.size();
  const size_t keep = head.size();
  bool matched = false;
  int64_t position = start;
  while (position < end) {
    cancellation.ThrowIfCancelled();
    size_t want = static_cast<size_t>(std::min<int64_t>(end - position, kStep));
    int32_t n = source.ReadAsync(position, std::span<std::byte>(buf + kept, want), cancellation);
    if (n < 1) break;
    std::span<const std::byte> fresh(buf + kept, static_cast<size_t>(n));
    // The sink gets the whole chunk, including bytes behind a separator found in it.
    if (sink) sink(position, fresh);
    const void* hit = std::memchr(fresh.data(), separator_byte, fresh.size());
    // The window stops before the separator, so a match cannot reach into the next line.
    size_t window = hit ? kept + static_cast<size_t>(static_cast<const std::byte*>(hit) - fresh.data())
                        : kept + static_cast<size_t>(n);
    if (!matched && matcher) matched = matcher(std::span<const std::byte>(buf, window)) >= 0;
    if (hit) return {position + (static_cast<const std::byte*>(hit) - fresh.data()), matched, true};
    size_t total = kept + static_cast<size_t>(n);
    // With a 10-byte head and a 4-byte read, total is 14 and bytes 4 to 13 move to the front. The
    // ranges overlap, hence memmove.
    size_t carry = std::min(keep, total);
    std::memmove(buf, buf + total - carry, carry);
    kept = carry;
    position += n;
  }
  return {position, matched, false};
}

}  // namespace tarnik::core
