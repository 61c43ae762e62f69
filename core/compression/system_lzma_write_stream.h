// xz (preset 6, CRC-64, multi-threaded when asked) and legacy .lzma output
// through the system liblzma. There is deliberately no built-in fallback:
// without the system library these formats are refused.
#pragma once

#include <lzma.h>

#include <memory>

#include "core/text/byte_stream.h"
#include "core/compression/native_compression.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

class SystemLzmaWriteStream final : public OutputStream {
 public:
  // Over the system liblzma; nullptr when TARNIK_SYSTEM_DECODERS is "0", the
  // library cannot be bound or refuses to initialise. `xz` false writes the
  // legacy alone format. Takes `target` only when it returns a writer.
  static std::unique_ptr<SystemLzmaWriteStream> TryCreate(OutputTarget& target, bool xz, int32_t threads);
  static std::unique_ptr<SystemLzmaWriteStream> Create(const LzmaApi& api, OutputTarget& target, bool xz,
                                                       int32_t threads);

  ~SystemLzmaWriteStream() override;
  void Write(std::span<const std::byte> bytes) override;
  using OutputStream::Write;
  // Does nothing: the data is complete only after Close.
  void Flush() override {}
  void Close() override;

  // Whether the multi-threaded encoder is in use.
  bool IsMultiThreaded() const { return multi_threaded_; }

 private:
  SystemLzmaWriteStream(const LzmaApi& api, std::unique_ptr<lzma_stream> strm, OutputTarget target, bool mt);
  lzma_ret Step(lzma_action action);
  void Release();
  const LzmaApi& api_;
  std::unique_ptr<lzma_stream> strm_;
  OutputTarget target_;
  PooledBuffer buffer_;
  bool multi_threaded_;
};

}  // namespace tarnik::core
