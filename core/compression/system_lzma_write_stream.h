// xz (preset 6, CRC-64, multi-threaded when asked) and legacy .lzma output
// through the system liblzma. There is deliberately no built-in fallback:
// without the system library these formats are refused.
#pragma once

#include <lzma.h>

#include <memory>

#include "core/compression/encoder_stream.h"
#include "core/compression/native_compression.h"

namespace tarnik::core {

class SystemLzmaWriteStream final : public EncoderStream {
 public:
  // How long one library call of the multi-threaded encoder may wait for its
  // threads before it hands control back, so that a cancellation is seen
  // while large blocks are still being compressed.
  static constexpr uint32_t kWaitMilliseconds = 100;

  // Over the system liblzma; nullptr when the library cannot be bound or
  // refuses to initialise. `xz` false writes the
  // legacy alone format. Takes `target` only when it returns a writer.
  static std::unique_ptr<SystemLzmaWriteStream> TryCreate(OutputTarget& target, bool xz, int32_t threads,
                                                          const CancellationToken& cancel = {});
  static std::unique_ptr<SystemLzmaWriteStream> Create(const LzmaApi& api, OutputTarget& target, bool xz,
                                                       int32_t threads, const CancellationToken& cancel = {});

  // Without Close the data stays unfinished; only the library state goes.
  ~SystemLzmaWriteStream() override { Free(); }

  // Whether the multi-threaded encoder is in use.
  bool IsMultiThreaded() const { return multi_threaded_; }

 private:
  SystemLzmaWriteStream(const LzmaApi& api, std::unique_ptr<lzma_stream> strm, OutputTarget target, bool mt,
                        const CancellationToken& cancel);
  const char* Name() const override { return "SystemLzmaWriteStream"; }
  void Encode(std::span<const std::byte> bytes) override;
  void Finish() override;
  void Free() override;
  lzma_ret Step(lzma_action action);
  const LzmaApi& api_;
  std::unique_ptr<lzma_stream> strm_;
  bool multi_threaded_;
};

}  // namespace tarnik::core
