// The choice of gzip decoder: the system zlib with its own trailer checks, or
// the built-in decoder over the linked-in zlib, which decodes every member
// but leaves trailer checking to the caller.
#pragma once

#include <zlib.h>

#include <memory>

#include "core/text/byte_stream.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

struct GzipDecoderChoice {
  std::unique_ptr<InputStream> stream;
  // True when the decoder verifies each member's CRC-32 and length and
  // fails on input cut short. When false the caller computes the CRC-32 of
  // the output and checks it against the file's last trailer
  // (CompressedInput::ReadTrailer / VerifyGzipOutput).
  bool checks_trailers;
};

class GzipDecoder {
 public:
  // The system zlib unless TARNIK_SYSTEM_ZLIB is "0" or it cannot be bound;
  // otherwise the built-in decoder. Owns `stream` in both cases.
  static GzipDecoderChoice Open(std::unique_ptr<InputStream> stream);
};

// The built-in gzip decoder: parses each member's header itself, inflates
// the raw deflate data with the linked-in zlib and skips the 8-byte trailer
// without checking it. Members follow one another until the input ends at a
// member boundary; other trailing bytes, and input cut short, are
// InvalidDataError with the same texts as the system decoder.
class BuiltinGzipStream final : public InputStream {
 public:
  explicit BuiltinGzipStream(std::unique_ptr<InputStream> inner);
  ~BuiltinGzipStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  enum class State { Header, Body, Trailer, Finished };
  bool Refill();
  bool ParseHeader();
  std::unique_ptr<z_stream> strm_;
  std::unique_ptr<InputStream> inner_;
  PooledBuffer buffer_;
  State state_ = State::Header;
  int trailer_left_ = 0;
  bool input_ended_ = false;
};

}  // namespace tarnik::core
