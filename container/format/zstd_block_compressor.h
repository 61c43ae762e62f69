// One zstd frame per container block, with a reusable compression context.
// Not thread-safe: each worker owns its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace tarnik::qor {

class ZstdBlockCompressor {
 public:
  explicit ZstdBlockCompressor(int32_t level);
  ~ZstdBlockCompressor() { Dispose(); }
  ZstdBlockCompressor(const ZstdBlockCompressor&) = delete;
  ZstdBlockCompressor& operator=(const ZstdBlockCompressor&) = delete;

  int32_t Level() const { return level_; }
  // Compresses the whole source into one complete frame at the start of the
  // destination and returns its length. A destination that is too small
  // raises the library's error (InvalidOperationError).
  size_t Wrap(std::span<const std::byte> source, std::span<std::byte> destination);
  void Dispose();

 private:
  ZSTD_CCtx* context_ = nullptr;
  int32_t level_;
};

}  // namespace tarnik::qor
