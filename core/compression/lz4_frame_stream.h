// LZ4 frame decoding (one or more frames, skippable frames included) with
// the library linked into the program; no system LZ4 is loaded.
#pragma once

#include <memory>

#include "core/text/byte_stream.h"
#include "runtime/buffer_pool.h"

typedef struct LZ4F_dctx_s LZ4F_dctx;

namespace tarnik::core {

class Lz4FrameStream final : public InputStream {
 public:
  explicit Lz4FrameStream(std::unique_ptr<InputStream> inner);
  ~Lz4FrameStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  LZ4F_dctx* dctx_ = nullptr;
  std::unique_ptr<InputStream> inner_;
  PooledBuffer buffer_;
  size_t pos_ = 0, size_ = 0;
  // Some bytes of a frame were consumed and the frame is not complete yet.
  bool in_frame_ = false;
  bool input_ended_ = false;
  bool finished_ = false;
};

}  // namespace tarnik::core
