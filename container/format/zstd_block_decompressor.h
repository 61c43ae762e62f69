// Decodes the zstd frame (or frames back to back) of one container block with
// a reusable context. Not thread-safe: each reading thread owns its own.
#pragma once

#include <cstddef>
#include <span>

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace tarnik::qor {

class ZstdBlockDecompressor {
 public:
  ZstdBlockDecompressor();
  ~ZstdBlockDecompressor() { Dispose(); }
  ZstdBlockDecompressor(const ZstdBlockDecompressor&) = delete;
  ZstdBlockDecompressor& operator=(const ZstdBlockDecompressor&) = delete;

  // Returns the bytes written. Damaged data or a destination that is too
  // small raises InvalidDataError with the library's reason.
  size_t Unwrap(std::span<const std::byte> source, std::span<std::byte> destination);
  void Dispose();

 private:
  ZSTD_DCtx* context_ = nullptr;
};

}  // namespace tarnik::qor
