// brotli decoding that reports what a plain decoder would let pass: damaged
// data, a stream cut short before its end mark, and bytes after the end mark
// (which would otherwise vanish without a trace).
#pragma once

#include <memory>

#include "core/text/byte_stream.h"

typedef struct BrotliDecoderStateStruct BrotliDecoderState;

namespace tarnik::core {

class CheckedBrotliStream final : public InputStream {
 public:
  static constexpr size_t kInputBuffer = 65536;
  explicit CheckedBrotliStream(std::unique_ptr<InputStream> inner);
  ~CheckedBrotliStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  void RefuseTrailingData();
  BrotliDecoderState* state_ = nullptr;
  std::unique_ptr<InputStream> inner_;
  std::unique_ptr<std::byte[]> buffer_;
  size_t start_ = 0, end_ = 0;
  bool input_ended_ = false;
  bool finished_ = false;
};

}  // namespace tarnik::core
