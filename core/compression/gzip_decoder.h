// The choice of gzip decoder: the system zlib with its own trailer checks, or
// the built-in decoder over the linked-in zlib, which decodes every member
// but leaves trailer checking to the caller.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>

#include "core/compression/isal_gzip_stream.h"
#include "core/compression/native_compression.h"
#include "core/text/byte_stream.h"
#include "runtime/buffer_pool.h"

namespace tarnik::core {

struct GzipDecoderChoice {
  std::unique_ptr<InputStream> stream;
  // True for the system zlib. When false (the built-in decoder) the caller
  // also computes the CRC-32 of the output and checks it against the file's
  // last trailer (CompressedInput::ReadTrailer / VerifyGzipOutput); the
  // decoder itself checks every member's trailer in both cases.
  bool checks_trailers;
};

class GzipDecoder {
 public:
  // The system zlib unless `libraries` turn it off or it cannot be bound;
  // otherwise the built-in decoder. Owns `stream` in both cases.
  static GzipDecoderChoice Open(std::unique_ptr<InputStream> stream, const CodecLibraries& libraries = {});
  // The same choice, but where the system zlib would decode, ISA-L's faster
  // inflater does with that zlib as its judge (IsalGzipStream): it needs
  // `reopen` to read the input again from a member's start.
  static GzipDecoderChoice Open(std::unique_ptr<InputStream> stream, IsalGzipStream::Reopen reopen,
                                const CodecLibraries& libraries = {});
  // Reopens the file at `path` at an offset.
  static IsalGzipStream::Reopen ReopenFile(std::string path);
};

// The built-in gzip decoder: parses each member's header itself, inflates
// the raw deflate data with the linked-in zlib and checks each member's
// 8-byte trailer (CRC-32 and length) against what it produced. Members
// follow one another until the input ends at a member boundary; a trailer
// that does not match, other trailing bytes, and input cut short are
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
  uint8_t trailer_[8] = {};
  uint32_t member_crc_ = 0xFFFFFFFFu;  // running, not yet complemented
  uint32_t member_size_ = 0;           // modulo 2^32, as the trailer keeps it
  bool input_ended_ = false;
};

}  // namespace tarnik::core
