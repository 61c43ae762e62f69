// Reads on past the block a scanner holds when a line is longer than it, so
// the rest of the line can be searched and its end found.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/text/byte_source.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

class LongLine {
 public:
  static constexpr int32_t kStep = 1'048'576;

  struct Result {
    int64_t LineEnd;  // offset of the separator byte, or where reading stopped
    bool Matched;
    // A separator ended the line; false when reading stopped at `end` or the
    // source ran dry, which LineEnd alone cannot tell apart.
    bool SeparatorFound;
  };
  // Position of a match in the bytes, or -1.
  using Matcher = std::function<int64_t(std::span<const std::byte>)>;
  // Receives (offset, bytes) for every chunk read.
  using Sink = std::function<void(int64_t, std::span<const std::byte>)>;

  // Reads from `start` (never past `end`) in 1 MiB steps until `separator_byte`.
  // `head` is the part of the line the caller already has; each window keeps
  // the last head-length bytes of the previous one, so a match no longer than
  // the head plus one byte is seen across two reads.
  static Result ScanRestAsync(IByteSource& source, int64_t start, int64_t end, uint8_t separator_byte,
                              std::span<const std::byte> head, const Matcher& matcher, const Sink& sink,
                              const CancellationToken& cancellation);
};

}  // namespace tarnik::core
