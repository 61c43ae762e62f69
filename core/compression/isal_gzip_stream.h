// Gzip decoding with ISA-L's inflater, about twice as fast as zlib on the one
// thread that decodes a gzip input. zlib stays the judge of anything unusual:
// at the first thing this stream does not take on the fast road (a header
// with options, damaged data, a trailer that does not match, input cut short,
// bytes after the last member), the current member is decoded again from its
// first byte by the system zlib, which from then on produces the rest. So a
// failure carries zlib's own text and anything zlib accepts still decodes.
//
// ISA-L builds Huffman tables that zlib refuses (incomplete codes) and
// decodes with them; what it accepts is still zlib's data because every
// member's output must match the CRC-32 and length of its trailer. A member
// that decodes to nothing escapes that check (an all-zero trailer matches),
// so zlib alone judges it: taken as an empty member ending where ISA-L ended
// it, the fast road goes on after it; otherwise zlib produces from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/compression/native_compression.h"
#include "core/text/byte_stream.h"
#include "runtime/buffer_pool.h"

struct inflate_state;

namespace tarnik::core {

class SystemZlibStream;

class IsalGzipStream final : public InputStream {
 public:
  // The same input again, positioned at a byte offset: where zlib takes over.
  using Reopen = std::function<std::unique_ptr<InputStream>(int64_t offset)>;

  // Over `stream` with `zlib` as the judge; takes `stream`.
  IsalGzipStream(std::unique_ptr<InputStream> stream, const ZlibApi& zlib, Reopen reopen);
  ~IsalGzipStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

  // True once zlib produces the output (for tests).
  bool HandedToZlib() const { return zlib_stream_ != nullptr; }

 private:
  enum class Step { Decoded, Finished, HandOver };
  Step ReadFast(std::span<std::byte> destination, size_t& produced);
  bool Refill();
  void HandOver();
  // Whether zlib decodes the member at member_offset_ to nothing and ends it
  // `length` bytes later.
  bool ZlibTakesEmptyMember(int64_t length);

  const ZlibApi& zlib_;
  Reopen reopen_;
  std::unique_ptr<InputStream> inner_;
  std::unique_ptr<inflate_state> state_;
  PooledBuffer buffer_;
  int64_t buffer_offset_ = 0;  // file offset of the buffer's first byte
  int64_t member_offset_ = 0;  // file offset of the current member's header
  int64_t member_output_ = 0;  // bytes of the current member already handed out
  bool in_member_ = false;
  bool input_ended_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::unique_ptr<SystemZlibStream> zlib_stream_;
};

}  // namespace tarnik::core
