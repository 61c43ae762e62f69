// bzip2 output through libbz2 (block size 9, the library's default work
// factor): the system library, or the linked-in copy as the built-in writer.
#pragma once

#include <bzlib.h>

#include <memory>

#include "core/compression/encoder_stream.h"
#include "core/compression/native_compression.h"

namespace tarnik::core {

class SystemBzip2WriteStream final : public EncoderStream {
 public:
  // Over the system libbz2; nullptr when the library cannot be bound or
  // refuses to initialise. Takes `target` only
  // when it returns a writer.
  static std::unique_ptr<SystemBzip2WriteStream> TryCreate(OutputTarget& target, const CancellationToken& cancel = {});
  static std::unique_ptr<SystemBzip2WriteStream> Create(const Bzip2Api& api, OutputTarget& target,
                                                        const CancellationToken& cancel = {});

  // Without Close the data stays unfinished; only the library state goes.
  ~SystemBzip2WriteStream() override { Free(); }

 private:
  SystemBzip2WriteStream(const Bzip2Api& api, std::unique_ptr<bz_stream> strm, OutputTarget target,
                         const CancellationToken& cancel);
  const char* Name() const override { return "SystemBzip2WriteStream"; }
  void Encode(std::span<const std::byte> bytes) override;
  void Finish() override;
  void Free() override;
  int Step(int action);
  const Bzip2Api& api_;
  std::unique_ptr<bz_stream> strm_;
};

}  // namespace tarnik::core
