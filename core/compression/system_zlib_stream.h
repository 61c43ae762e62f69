// Gzip decoding through zlib's own gzip framing (window bits 31): every
// member's CRC-32 and length are checked by the library, and concatenated
// members come out as one stream.
#pragma once

#include <zlib.h>

#include <memory>

#include "core/text/byte_stream.h"
#include "core/compression/native_compression.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

class SystemZlibStream final : public InputStream {
 public:
  // Over the system zlib; nullptr when it cannot be bound. Takes `stream`
  // only when it returns a decoder.
  static std::unique_ptr<SystemZlibStream> TryCreate(std::unique_ptr<InputStream>& stream);
  // Over a given table; nullptr when the library refuses to initialise.
  static std::unique_ptr<SystemZlibStream> Create(const ZlibApi& api, std::unique_ptr<InputStream>& stream);

  ~SystemZlibStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  SystemZlibStream(const ZlibApi& api, std::unique_ptr<z_stream> strm, std::unique_ptr<InputStream> inner);
  bool Refill();
  const ZlibApi& api_;
  std::unique_ptr<z_stream> strm_;
  std::unique_ptr<InputStream> inner_;
  PooledBuffer buffer_;
  bool input_ended_ = false;
  bool finished_ = false;
};

}  // namespace tarnik::core
