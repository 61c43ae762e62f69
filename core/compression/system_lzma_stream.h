// xz and legacy .lzma decoding through liblzma (the system library, or the
// linked-in copy as the built-in decoder). Large .xz files made of several
// blocks decode on several cores with the multi-threaded decoder.
#pragma once

#include <lzma.h>

#include <memory>
#include <string>

#include "core/text/byte_stream.h"
#include "core/compression/native_compression.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

class SystemLzmaStream final : public InputStream {
 public:
  // Over the system liblzma; nullptr when the library cannot be bound or
  // refuses to initialise. `xz` false decodes the
  // legacy alone format (always one thread). Takes `stream` only on success.
  static std::unique_ptr<SystemLzmaStream> TryCreate(std::unique_ptr<InputStream>& stream, bool xz, int32_t threads);
  // Over a given table.
  static std::unique_ptr<SystemLzmaStream> Create(const LzmaApi& api, std::unique_ptr<InputStream>& stream, bool xz,
                                                  int32_t threads);

  // Memory liblzma may use for decoder threads before it uses fewer of them
  // (it never stops for memory): a quarter of the memory available to the
  // process (physical memory or the cgroup limit, whichever is smaller),
  // kept between 256 MiB and 4 GiB; 1 GiB when unknown. Under a binding
  // limit on what the process may map (ulimit -v, -d), at most a quarter of
  // the room it leaves, below the floor too.
  static uint64_t ThreadingMemoryLimit();
  static uint64_t ThreadingMemoryLimit(int64_t available_bytes);

  // Memory liblzma may use at most to decode one stream; a stream whose
  // header asks for more (a dictionary that large) is refused with a clear
  // error instead of being given the memory. The smaller of the memory
  // available to the process and a ceiling that still takes the largest
  // dictionary the xz tool writes (1.5 GiB) with the decoder's own state.
  static constexpr uint64_t kDecoderMemoryCeiling = 1600ull << 20;
  static uint64_t DecoderMemoryLimit();
  static uint64_t DecoderMemoryLimit(int64_t available_bytes);

  ~SystemLzmaStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

  // "xz" or "lzma".
  const std::string& FormatName() const { return name_; }
  int32_t Threads() const { return threads_; }

 private:
  SystemLzmaStream(const LzmaApi& api, std::unique_ptr<lzma_stream> strm, std::unique_ptr<InputStream> inner,
                   std::string name, int32_t threads, uint64_t memory_limit);
  const LzmaApi& api_;
  std::unique_ptr<lzma_stream> strm_;
  std::unique_ptr<InputStream> inner_;
  PooledBuffer buffer_;
  std::string name_;
  int32_t threads_;
  uint64_t memory_limit_;
  bool input_ended_ = false;
  bool finished_ = false;
};

}  // namespace tarnik::core
