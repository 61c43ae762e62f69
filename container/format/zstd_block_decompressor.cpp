/*
 * Wraps one zstd decompression context, created at construction and reused by each Unwrap until
 * Dispose.
 */
#include "container/format/zstd_block_decompressor.h"

#include <zstd.h>

#include <new>
#include <string>

#include "runtime/errors.h"

namespace tarnik::qor {

ZstdBlockDecompressor::ZstdBlockDecompressor() : context_(ZSTD_createDCtx()) {
  if (!context_) throw std::bad_alloc();
}

size_t ZstdBlockDecompressor::Unwrap(std::span<const std::byte> source, std::span<std::byte> destination) {
  if (!context_) throw ObjectDisposedError("the zstd decompressor is disposed");
  // ZSTD_decompressDCtx walks concatenated frames (and skips skippable ones).
  size_t n = ZSTD_decompressDCtx(context_, destination.data(), destination.size(), source.data(), source.size());
  // The library returns a length or an error code in the same size_t, so n is no length until this
  // check has passed.
  if (ZSTD_isError(n)) throw InvalidDataError(std::string("zstd: ") + ZSTD_getErrorName(n));
  return n;
}

void ZstdBlockDecompressor::Dispose() {
  if (context_) ZSTD_freeDCtx(context_);
  // Makes a second Dispose, such as the destructor's, do nothing and lets Unwrap notice the
  // disposed state.
  context_ = nullptr;
}

}  // namespace tarnik::qor
