/*
 * Wraps an output stream in an encoder chosen by compressed kind. The public Create overloads turn
 * a borrowed or owned stream into an OutputTarget, and the private one picks the writer. The four
 * writers defined here share one pattern: Encode feeds a slice to the library, Finish ends the
 * format, and both fill buffer_ and pass the filled part on through Emit. Free releases the
 * library state. Bzip2, xz and lzma use writer classes of their own, which can fail to find a
 * library.
 */
#include "core/compression/compressed_writers.h"

#include <brotli/encode.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "core/compression/encoder_stream.h"
#include "core/compression/system_bzip2_write_stream.h"
#include "core/compression/system_lzma_write_stream.h"

namespace tarnik::core {

namespace {

// Used for gzip and brotli. It must fit zlib's unsigned int, because Step casts it for avail_out.
constexpr size_t kOutputBuffer = 1 << 20;

class GzipWriteStream final : public EncoderStream {
 public:
  GzipWriteStream(OutputTarget target, CancellationToken cancel)
      : EncoderStream(std::move(target), kOutputBuffer, std::move(cancel)) {
    // The struct lives on the heap because zlib's state points back to it, so its address must not
    // change. Zeroing it selects zlib's default allocator, which deflateInit2 reads.
    strm_ = std::make_unique<z_stream>();
    *strm_ = z_stream{};
    // 31 is 15 + 16: a window of 2^15 bytes (32 KiB), plus 16 to ask for the gzip header and
    // trailer.
    if (deflateInit2(strm_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  // Covers a stream destroyed without being closed. The base destructor could not reach this
  // override, since the derived part is gone by then. Free may run twice, as it clears the
  // pointer.
  ~GzipWriteStream() override { Free(); }

 private:
  const char* Name() const override { return "GzipWriteStream"; }
  // Each call starts with an empty buffer, so the space used is the size less what is left: with
  // 1,048,000 of 1,048,576 bytes left, 576 are emitted.
  int Step(int flush) {
    strm_->next_out = buffer_.bytes();
    strm_->avail_out = static_cast<uInt>(kOutputBuffer);
    int r = deflate(strm_.get(), flush);
    Emit(kOutputBuffer - strm_->avail_out);
    return r;
  }
  void Encode(std::span<const std::byte> bytes) override {
    strm_->next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));
    strm_->avail_in = static_cast<uInt>(bytes.size());
    // An empty slice makes no call, because deflate without input or pending output reports an
    // error. Compressed bytes may stay inside zlib until a later call or Finish.
    while (strm_->avail_in > 0)
      if (Step(Z_NO_FLUSH) != Z_OK) throw IoError("gzip: could not compress the data");
  }
  void Finish() override {
    int r;
    while ((r = Step(Z_FINISH)) == Z_OK) Checkpoint();
    if (r != Z_STREAM_END) throw IoError("gzip: could not finish the data");
  }
  void Free() override {
    if (!strm_) return;
    deflateEnd(strm_.get());
    strm_.reset();
  }
  std::unique_ptr<z_stream> strm_;
};

class ZstdWriteStream final : public EncoderStream {
 public:
  ZstdWriteStream(OutputTarget target, CancellationToken cancel)
      : EncoderStream(std::move(target), ZSTD_CStreamOutSize(), std::move(cancel)) {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
  }
  ~ZstdWriteStream() override { Free(); }

 private:
  const char* Name() const override { return "ZstdWriteStream"; }
  // The library moves in.pos forward, which is how Encode sees progress. The result is an error
  // code or, with ZSTD_e_end, a hint of the bytes still to flush, so it must be tested before use.
  size_t Step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t r = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      throw IoError(mode == ZSTD_e_end ? "zstd: could not finish the data" : "zstd: could not compress the data");
    }
    Emit(out.pos);
    return r;
  }
  void Encode(std::span<const std::byte> bytes) override {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) Step(in, ZSTD_e_continue);
  }
  void Finish() override {
    // With no new input, the calls only flush and close the frame; 0 means it is complete. A
    // stream that received no data still gets a valid empty frame.
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (Step(in, ZSTD_e_end) != 0) Checkpoint();
  }
  void Free() override {
    if (!cctx_) return;
    ZSTD_freeCCtx(cctx_);
    cctx_ = nullptr;
  }
  ZSTD_CCtx* cctx_ = nullptr;
};

// LZ4F does not resume a call that ran out of room, so the buffer must hold the largest result of
// one call and there are no output loops here.
class Lz4WriteStream final : public EncoderStream {
 public:
  Lz4WriteStream(OutputTarget target, CancellationToken cancel)
      : EncoderStream(std::move(target), Capacity(), std::move(cancel)) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&cctx_, LZ4F_VERSION))) throw std::bad_alloc();
  }
  ~Lz4WriteStream() override { Free(); }

 private:
  // Capacity and Begin must use the same settings, since the size bound depends on them.
  static LZ4F_preferences_t Preferences() {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    prefs.compressionLevel = 0;  // the fast level
    return prefs;
  }
  // Room for the compressed form of one whole slice.
  static size_t Capacity() {
    LZ4F_preferences_t prefs = Preferences();
    // The same buffer also takes the frame header, and LZ4F_compressBegin demands at least
    // LZ4F_HEADER_SIZE_MAX bytes for it.
    return std::max<size_t>(LZ4F_compressBound(kSlice, &prefs), LZ4F_HEADER_SIZE_MAX);
  }
  const char* Name() const override { return "Lz4WriteStream"; }
  // Writes the frame header once. Finish calls it too, so that an output with no data is still a
  // valid frame.
  void Begin() {
    if (begun_) return;
    LZ4F_preferences_t prefs = Preferences();
    size_t n = LZ4F_compressBegin(cctx_, buffer_.data(), buffer_.size(), &prefs);
    if (LZ4F_isError(n)) throw IoError("lz4: could not compress the data");
    Emit(n);
    begun_ = true;
  }
  void Encode(std::span<const std::byte> bytes) override {
    Begin();
    // May return 0 when the library only stores the input for a later block.
    size_t n = LZ4F_compressUpdate(cctx_, buffer_.data(), buffer_.size(), bytes.data(), bytes.size(), nullptr);
    if (LZ4F_isError(n)) throw IoError("lz4: could not compress the data");
    Emit(n);
  }
  void Finish() override {
    Begin();
    size_t n = LZ4F_compressEnd(cctx_, buffer_.data(), buffer_.size(), nullptr);
    if (LZ4F_isError(n)) throw IoError("lz4: could not finish the data");
    Emit(n);
  }
  void Free() override {
    if (!cctx_) return;
    LZ4F_freeCompressionContext(cctx_);
    cctx_ = nullptr;
  }
  LZ4F_cctx* cctx_ = nullptr;
  bool begun_ = false;
};

class BrotliWriteStream final : public EncoderStream {
 public:
  BrotliWriteStream(OutputTarget target, CancellationToken cancel)
      : EncoderStream(std::move(target), kOutputBuffer, std::move(cancel)) {
    state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state_) throw std::bad_alloc();
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 6);
  }
  ~BrotliWriteStream() override { Free(); }

 private:
  const char* Name() const override { return "BrotliWriteStream"; }
  // Input count and pointer are references, so the caller's loop sees what the encoder took.
  void Step(BrotliEncoderOperation op, size_t& available_in, const uint8_t*& next_in) {
    size_t available_out = buffer_.size();
    uint8_t* next_out = buffer_.bytes();
    if (!BrotliEncoderCompressStream(state_, op, &available_in, &next_in, &available_out, &next_out, nullptr))
      throw IoError(op == BROTLI_OPERATION_FINISH ? "brotli: could not finish the data"
                                                  : "brotli: could not compress the data");
    Emit(buffer_.size() - available_out);
  }
  void Encode(std::span<const std::byte> bytes) override {
    // The loop also drains output that is ready after the last input byte is taken, so none waits
    // for the next slice.
    size_t available_in = bytes.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    while (available_in > 0 || BrotliEncoderHasMoreOutput(state_)) Step(BROTLI_OPERATION_PROCESS, available_in, next_in);
  }
  void Finish() override {
    size_t available_in = 0;
    const uint8_t* next_in = nullptr;
    // True only once the final block is made and all its output has been taken.
    while (!BrotliEncoderIsFinished(state_)) {
      Step(BROTLI_OPERATION_FINISH, available_in, next_in);
      Checkpoint();
    }
  }
  void Free() override {
    if (!state_) return;
    BrotliEncoderDestroyInstance(state_);
    state_ = nullptr;
  }
  BrotliEncoderState* state_ = nullptr;
};

}  // namespace

// Returns the error instead of throwing it, so callers write the throw themselves.
UnsupportedError CompressedWriters::Unavailable(const std::string& format, const std::string& library) {
  return UnsupportedError("cannot write ." + format + " in this environment (the " + library +
                          " library was not found) / この環境では ." + format + " を書き出せません（" + library +
                          " が見つかりません）");
}

std::unique_ptr<OutputStream> CompressedWriters::Create(OutputStream& stream, CompressedKind kind, bool leave_open,
                                                        int32_t threads, const CancellationToken& cancel,
                                                        const CodecLibraries& libraries) {
  return Create(OutputTarget(stream, leave_open), kind, threads, cancel, libraries);
}

std::unique_ptr<OutputStream> CompressedWriters::Create(std::unique_ptr<OutputStream> stream, CompressedKind kind,
                                                        int32_t threads, const CancellationToken& cancel,
                                                        const CodecLibraries& libraries) {
  if (!stream) throw ArgumentError("Value cannot be null. (Parameter 'stream')", "stream");
  return Create(OutputTarget(std::move(stream)), kind, threads, cancel, libraries);
}

std::unique_ptr<OutputStream> CompressedWriters::Create(OutputTarget target, CompressedKind kind, int32_t threads,
                                                        const CancellationToken& cancel,
                                                        const CodecLibraries& libraries) {
  switch (kind) {
    case CompressedKind::Gzip:
      return std::make_unique<GzipWriteStream>(std::move(target), cancel);
    case CompressedKind::Bzip2: {
      // The target is passed without std::move because the built-in copy still needs it when the
      // system library gives no writer.
      if (libraries.System) {
        if (auto system = SystemBzip2WriteStream::TryCreate(target, cancel)) return system;
      }
      if (auto builtin = SystemBzip2WriteStream::Create(NativeCompression::BuiltinBzip2(), target, cancel)) {
        return builtin;
      }
      throw std::bad_alloc();
    }
    case CompressedKind::Xz: {
      if (threads <= 0) threads = CompressedFormats::DefaultDecodeThreads();
      if (libraries.System) {
        if (auto system = SystemLzmaWriteStream::TryCreate(target, true, threads, cancel)) return system;
      }
      // Reached both when system libraries are not allowed and when no writer could be made; there
      // is no built-in fallback.
      throw Unavailable("xz", "liblzma");
    }
    case CompressedKind::Lzma: {
      if (libraries.System) {
        // False selects the legacy format. The requested thread count is ignored in favour of one.
        if (auto system = SystemLzmaWriteStream::TryCreate(target, false, 1, cancel)) return system;
      }
      throw Unavailable("lzma", "liblzma");
    }
    case CompressedKind::Zstd:
      return std::make_unique<ZstdWriteStream>(std::move(target), cancel);
    case CompressedKind::Lz4:
      return std::make_unique<Lz4WriteStream>(std::move(target), cancel);
    case CompressedKind::Brotli:
      return std::make_unique<BrotliWriteStream>(std::move(target), cancel);
    // A kind added later without a case here still compiles and is refused at run time.
    default:
      throw UnsupportedError("cannot write " + std::string(CompressedFormats::Name(kind)));
  }
}

}  // namespace tarnik::core
