// bzip2 output through libbz2 (block size 9, the library's default work
// factor): the system library, or the linked-in copy as the built-in writer.
#pragma once

#include <bzlib.h>

#include <memory>

#include "core/text/byte_stream.h"
#include "core/compression/native_compression.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

class SystemBzip2WriteStream final : public OutputStream {
 public:
  // Over the system libbz2; nullptr when TARNIK_SYSTEM_DECODERS is "0", the
  // library cannot be bound or refuses to initialise. Takes `target` only
  // when it returns a writer.
  static std::unique_ptr<SystemBzip2WriteStream> TryCreate(OutputTarget& target);
  static std::unique_ptr<SystemBzip2WriteStream> Create(const Bzip2Api& api, OutputTarget& target);

  ~SystemBzip2WriteStream() override;
  void Write(std::span<const std::byte> bytes) override;
  using OutputStream::Write;
  // Does nothing: the data is complete only after Close.
  void Flush() override {}
  void Close() override;

 private:
  SystemBzip2WriteStream(const Bzip2Api& api, std::unique_ptr<bz_stream> strm, OutputTarget target);
  int Step(int action);
  void Release();
  const Bzip2Api& api_;
  std::unique_ptr<bz_stream> strm_;
  OutputTarget target_;
  PooledBuffer buffer_;
};

}  // namespace tarnik::core
