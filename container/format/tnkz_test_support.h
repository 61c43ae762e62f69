// Test support: a plain reference writer of the container layout, written
// straight from the format's rules (naive line walk, one zstd call per block),
// so readers can be tested without the builder and the builder against it.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::test_support {

// Besides the finished file in `bytes`, keeps the values written into it, so a test can compare
// them with what a reader returns or find a region to damage.
struct ReferenceContainer {
  std::string bytes;
  std::vector<int64_t> offsets;
  std::vector<int64_t> checkpoints;
  int64_t total_lines = 0;
  int64_t offsets_pos = 0, checksums_pos = 0, tail_pos = 0;
};

// Separators are single bytes `sep` (10 or 13), counted from bom_length on.
inline ReferenceContainer MakeReference(std::string_view text, int32_t block_size, int64_t mtime = 0,
                                        int32_t bom_length = 0, int32_t newline = 0, int32_t block_lines = 256,
                                        char sep = '\n') {
  ReferenceContainer r;
  std::string& out = r.bytes;
  // Reserves the header's room with zeros; its fields are filled in last, when the table positions
  // are known.
  out.assign(72, '\0');
  r.offsets.push_back(72);
  std::vector<uint64_t> checksums;
  for (size_t start = 0; start < text.size(); start += static_cast<size_t>(block_size)) {
    size_t n = std::min<size_t>(static_cast<size_t>(block_size), text.size() - start);
    // ZSTD_compressBound gives the worst-case size, so the frame always fits; it is then cut to
    // the bytes really used.
    std::string frame(ZSTD_compressBound(n), '\0');
    size_t c = ZSTD_compress(frame.data(), frame.size(), text.data() + start, n, 1);
    frame.resize(c);
    out += frame;
    // The checksum covers the compressed frame, not the expanded text.
    checksums.push_back(Xxh3(frame));
    // Each entry is the end of one block and the start of the next, hence one more offset than
    // blocks.
    r.offsets.push_back(static_cast<int64_t>(out.size()));
  }
  r.checkpoints.push_back(bom_length);
  int64_t separators = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == sep) {
      ++separators;
      // A checkpoint is the position just after every block_lines-th separator, where the next
      // line starts.
      if (separators % block_lines == 0) r.checkpoints.push_back(static_cast<int64_t>(i) + 1);
    }
  }
  // An unterminated last line counts too: "a\nb" has one separator and 2 lines. An empty text
  // takes the first branch, which also keeps back() from being called on it.
  if (bom_length >= static_cast<int64_t>(text.size())) r.total_lines = 0;
  else r.total_lines = separators + (text.back() == sep ? 0 : 1);

  r.offsets_pos = static_cast<int64_t>(out.size());
  for (int64_t o : r.offsets) le::Append<int64_t>(out, o);
  r.checksums_pos = static_cast<int64_t>(out.size());
  for (uint64_t c : checksums) le::Append<uint64_t>(out, c);
  r.tail_pos = static_cast<int64_t>(out.size());
  // The fixed part is four 4-byte fields, the 8-byte line total and the 8-byte hash of the
  // checkpoint bytes, 32 in all. The checkpoints are gathered in `cp` first because their hash
  // precedes them.
  le::Append<int32_t>(out, bom_length);
  le::Append<int32_t>(out, newline);
  le::Append<int32_t>(out, block_lines);
  le::Append<int32_t>(out, static_cast<int32_t>(r.checkpoints.size()));
  le::Append<int64_t>(out, r.total_lines);
  std::string cp;
  for (int64_t c : r.checkpoints) le::Append<int64_t>(cp, c);
  le::Append<uint64_t>(out, Xxh3(cp));
  out += cp;

  // Taken only after the last append, since growing the string may move its buffer and leave an
  // earlier pointer dangling.
  char* h = out.data();
  std::memcpy(h, "TNKZ", 4);
  le::Write<int32_t>(h + 4, 5);
  le::Write<int64_t>(h + 8, static_cast<int64_t>(text.size()));
  le::Write<int64_t>(h + 16, mtime);
  le::Write<int32_t>(h + 24, block_size);
  le::Write<int32_t>(h + 28, static_cast<int32_t>(checksums.size()));
  le::Write<int32_t>(h + 32, 1);
  le::Write<int32_t>(h + 36, 0);
  le::Write<int64_t>(h + 40, r.offsets_pos);
  le::Write<int64_t>(h + 48, r.checksums_pos);
  le::Write<int64_t>(h + 56, r.tail_pos);
  le::Write<int32_t>(h + 64, 72);
  return r;
}

// Deterministic text of `lines` log-like lines.
inline std::string LogText(int lines, uint32_t seed = 1) {
  std::string text;
  uint32_t x = seed;
  for (int i = 0; i < lines; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same text on every platform. The
    // padding of 0 to 39 characters varies the line lengths, so lines fall differently across
    // block borders.
    x = x * 1664525u + 1013904223u;
    text += "2024-05-01 12:" + std::to_string(i % 60) + " INFO worker-" + std::to_string(x % 97) + " request " +
            std::to_string(x >> 8) + std::string(x % 40, 'x') + "\n";
  }
  return text;
}

}  // namespace tarnik::qor::test_support
