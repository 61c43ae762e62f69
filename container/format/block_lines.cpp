/*
 * Cuts one block of the text into the lines that start in it and, when asked, fills the block's
 * marks entry from the same bytes. Visit loads the block, writes the marks, finds the first line
 * start and then steps from LF to LF. A line that runs past the block is completed from the
 * following bytes by the block that began it. Each call works on its own buffers and changes no
 * member, so blocks can be visited in any order.
 */
#include "container/format/block_lines.h"

#include <algorithm>
#include <cstring>

#include "container/format/block_marks.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::qor::skeleton {
namespace {

constexpr int32_t kLongLineBuffer = BlockLines::kMaxLine + 2;  // a line, its CR and its LF

// Reads until `destination` is full or the source has nothing more.
int64_t ReadFully(core::IByteSource& source, int64_t offset, std::span<std::byte> destination) {
  int64_t got = 0;
  while (got < static_cast<int64_t>(destination.size())) {
    int32_t n = source.Read(offset + got, destination.subspan(static_cast<size_t>(got)));
    // One Read may deliver fewer bytes than asked; only a result of zero or less counts as the
    // end.
    if (n <= 0) break;
    got += n;
  }
  return got;
}

const char* FindLf(const char* p, size_t n) { return static_cast<const char*>(std::memchr(p, '\n', n)); }

}  // namespace

std::string BlockLineInfo::ToString() const {
  return "BlockLineInfo { First = " + std::to_string(First) + ", Lines = " + std::to_string(Lines) +
         ", Last = " + std::to_string(Last) + " }";
}

BlockLines::BlockLines(core::IByteSource& source, int32_t bom_length, int32_t block_size)
    : source_(source), bom_length_(bom_length), block_size_(block_size) {}

BlockLineInfo BlockLines::Visit(int32_t block_index, const LineSink* line_sink, std::span<uint8_t> marks_entry) {
  const int64_t start = static_cast<int64_t>(block_index) * block_size_;
  const int64_t total = source_.Length();
  const int64_t len64 = std::min<int64_t>(block_size_, total - start);
  if (len64 <= 0) return {};
  const size_t len = static_cast<size_t>(len64);

  PooledBuffer block_buffer = BufferPool::Shared().Rent(len);
  if (ReadFully(source_, start, block_buffer.span().first(len)) < len64) throw IoError("tnkz: short read");
  const char* block = block_buffer.chars();
  const bool last_block = start + len64 >= total;

  // The marks come before the line search because its early returns would otherwise leave a block
  // inside a long line without an entry.
  if (!marks_entry.empty()) {
    const size_t table = marks_entry.size() - BlockMarks::kEntryExtra;
    uint8_t next[BlockMarks::kEdgeBytes];
    size_t n = 0;
    if (!last_block)
      n = static_cast<size_t>(ReadFully(source_, start + len64, std::as_writable_bytes(std::span<uint8_t>(next))));
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    BlockMarks::Fill({bytes, len}, {next, std::min<size_t>(n, 2)}, marks_entry.first(table));
    const size_t tail = std::min<size_t>(len, BlockMarks::kEdgeBytes);
    // Right-aligned, so the byte before the block's end has a fixed place: with len 5 the copy
    // starts at table + 59.
    std::memcpy(marks_entry.data() + table + BlockMarks::kEdgeBytes - tail, bytes + len - tail, tail);
    std::memcpy(marks_entry.data() + table + BlockMarks::kEdgeBytes, next, n);
  }

  // Where the first line that starts in this block begins.
  size_t p;
  if (start <= bom_length_) {
    // Line 0 starts after the byte-order mark, which may reach past a tiny block.
    if (bom_length_ >= start + len64) return {};
    // With a mark of 3 bytes and blocks of 2, block 0 has returned above and block 1 starts at 2,
    // giving p = 1 and First = 3.
    p = static_cast<size_t>(std::max<int64_t>(bom_length_ - start, 0));
  } else {
    // Only the preceding byte tells whether the block opens with a new line or with the rest of an
    // earlier one, which the earlier block has already sent.
    std::byte before{};
    if (ReadFully(source_, start - 1, {&before, 1}) < 1) throw IoError("tnkz: short read");
    if (before == std::byte{'\n'}) {
      p = 0;
    } else {
      const char* lf = FindLf(block, len);
      if (!lf) return {};
      p = static_cast<size_t>(lf - block) + 1;
      // An LF in the block's last byte starts no line here; the next block sees it as its
      // preceding byte.
      if (p >= len) return {};
    }
  }

  auto send = [&](std::string_view line) {
    size_t m = line.size();
    // The CR is left out of the length test only; the sink still receives it as part of the line.
    if (m > 0 && line[m - 1] == '\r') --m;
    if (m > static_cast<size_t>(kMaxLine)) (*line_sink)({}, true);
    else (*line_sink)(line, false);
  };

  BlockLineInfo info;
  info.First = start + static_cast<int64_t>(p);
  for (;;) {
    info.Last = start + static_cast<int64_t>(p);
    ++info.Lines;
    const char* lf = FindLf(block + p, len - p);
    if (lf) {
      size_t q = static_cast<size_t>(lf - block);
      if (line_sink) send({block + p, q - p});
      p = q + 1;
      if (p >= len) break;
      continue;
    }
    if (line_sink) {
      const size_t part = len - p;
      if (last_block) {
        send({block + p, part});
      } else if (part > static_cast<size_t>(kMaxLine) + 1) {
        (*line_sink)({}, true);
      } else {
        // The line runs on into the next block: read just enough of it.
        PooledBuffer long_line = BufferPool::Shared().Rent(kLongLineBuffer);
        char* buf = long_line.chars();
        std::memcpy(buf, block + p, part);
        // At least 1, since part is at most kMaxLine + 1 here. That one byte can still be the LF
        // after a line of full length and its CR.
        const size_t want = kLongLineBuffer - part;
        const size_t got = static_cast<size_t>(
            ReadFully(source_, start + len64, std::as_writable_bytes(std::span<char>(buf + part, want))));
        // Without an LF, a short read means the text ended and the line is complete. A full buffer
        // means at least kMaxLine + 1 bytes even after dropping a CR, so the line is too long.
        if (const char* end = FindLf(buf + part, got)) send({buf, static_cast<size_t>(end - buf)});
        else if (got < want) send({buf, part + got});
        else (*line_sink)({}, true);
      }
    }
    break;
  }
  return info;
}

}  // namespace tarnik::qor::skeleton
