#include "container/format/zstd_block_compressor.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

#include "runtime/errors.h"

namespace tarnik::qor {

ZstdBlockCompressor::ZstdBlockCompressor(int32_t level) : context_(ZSTD_createCCtx()), level_(level) {
  if (!context_) throw std::bad_alloc();
  // The expanded size of every block is known from the header, but keeping it
  // in the frame too costs a few bytes and lets any zstd tool size its output.
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 0);
}

size_t ZstdBlockCompressor::Wrap(std::span<const std::byte> source, std::span<std::byte> destination) {
  if (!context_) throw ObjectDisposedError("the zstd compressor is disposed");
  size_t n = ZSTD_compress2(context_, destination.data(), destination.size(), source.data(), source.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    throw InvalidOperationError(std::string("zstd: ") + ZSTD_getErrorName(n));
  }
  return n;
}

void ZstdBlockCompressor::Dispose() {
  if (context_) ZSTD_freeCCtx(context_);
  context_ = nullptr;
}

}  // namespace tarnik::qor
