// bzip2 decoding through libbz2 (the system library, or the linked-in copy
// as the built-in decoder). Concatenated bzip2 streams, as parallel
// compressors write them, decode as one.
#pragma once

#include <bzlib.h>

#include <memory>

#include "core/text/byte_stream.h"
#include "core/compression/native_compression.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

class SystemBzip2Stream final : public InputStream {
 public:
  // Over the system libbz2; nullptr when the library cannot be bound. Takes `stream` only when it returns a decoder.
  static std::unique_ptr<SystemBzip2Stream> TryCreate(std::unique_ptr<InputStream>& stream);
  // Over a given table; nullptr when the library refuses to initialise.
  static std::unique_ptr<SystemBzip2Stream> Create(const Bzip2Api& api, std::unique_ptr<InputStream>& stream);

  ~SystemBzip2Stream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  SystemBzip2Stream(const Bzip2Api& api, std::unique_ptr<bz_stream> strm, std::unique_ptr<InputStream> inner);
  const Bzip2Api& api_;
  std::unique_ptr<bz_stream> strm_;
  std::unique_ptr<InputStream> inner_;
  PooledBuffer buffer_;
  bool input_ended_ = false;
  bool finished_ = false;
  bool inside_stream_ = false;
};

}  // namespace tarnik::core
