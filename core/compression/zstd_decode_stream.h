// zstd decoding of one or more frames (skippable frames included); input
// that ends inside a frame is an error, not a short result.
#pragma once

#include <memory>

#include "core/text/byte_stream.h"
#include "runtime/buffer_pool.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace tarnik::core {

class ZstdDecodeStream final : public InputStream {
 public:
  explicit ZstdDecodeStream(std::unique_ptr<InputStream> inner);
  ~ZstdDecodeStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  ZSTD_DCtx* dctx_ = nullptr;
  std::unique_ptr<InputStream> inner_;
  PooledBuffer buffer_;
  size_t pos_ = 0, size_ = 0;
  // Some bytes of a frame were consumed and the frame is not complete yet.
  bool in_frame_ = false;
  bool input_ended_ = false;
  bool finished_ = false;
};

}  // namespace tarnik::core
