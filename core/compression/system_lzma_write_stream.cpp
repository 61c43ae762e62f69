/*
 * Compresses the bytes handed to it into .xz or legacy .lzma through liblzma. Create sets up an
 * encoder and moves the target into the new object after that has worked. Encode and Finish both
 * run on Step, which offers the library an empty output buffer, makes one call and emits what was
 * filled; they differ in the action they pass and in the result that ends their loops.
 */
#include "core/compression/system_lzma_write_stream.h"

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kLzmaOutputBuffer = 1 << 20;
constexpr uint32_t kPreset = 6;
}  // namespace

std::unique_ptr<SystemLzmaWriteStream> SystemLzmaWriteStream::TryCreate(OutputTarget& target, bool xz,
                                                                        int32_t threads,
                                                                        const CancellationToken& cancel) {
  const LzmaApi* api = NativeCompression::SystemLzma();
  if (!api) return nullptr;
  return Create(*api, target, xz, threads, cancel);
}

std::unique_ptr<SystemLzmaWriteStream> SystemLzmaWriteStream::Create(const LzmaApi& api, OutputTarget& target,
                                                                     bool xz, int32_t threads,
                                                                     const CancellationToken& cancel) {
  auto strm = std::make_unique<lzma_stream>();
  *strm = LZMA_STREAM_INIT;
  // Starting from an error makes the single-threaded xz encoder run when the threaded one was not
  // tried, and makes Create return null when the .lzma preset cannot be loaded.
  lzma_ret r = LZMA_PROG_ERROR;
  bool mt = false;
  if (xz) {
    if (threads > 1 && api.StreamEncoderMt) {
      lzma_mt options{};
      options.threads = static_cast<uint32_t>(threads);
      options.preset = kPreset;
      options.check = LZMA_CHECK_CRC64;
      // The output is the same; only the calls return while threads work.
      options.timeout = kWaitMilliseconds;
      r = api.StreamEncoderMt(strm.get(), &options);
      mt = r == LZMA_OK;
    }
    // The same format from one thread when the threaded encoder is missing
    // or declines.
    if (r != LZMA_OK) r = api.EasyEncoder(strm.get(), kPreset, LZMA_CHECK_CRC64);
  } else {
    lzma_options_lzma options{};
    // LzmaPreset returns true on failure, hence the negation.
    if (!api.LzmaPreset(&options, kPreset)) r = api.AloneEncoder(strm.get(), &options);
  }
  if (r != LZMA_OK) {
    api.End(strm.get());
    return nullptr;
  }
  return std::unique_ptr<SystemLzmaWriteStream>(
      new SystemLzmaWriteStream(api, std::move(strm), std::move(target), mt, cancel));
}

SystemLzmaWriteStream::SystemLzmaWriteStream(const LzmaApi& api, std::unique_ptr<lzma_stream> strm,
                                             OutputTarget target, bool mt, const CancellationToken& cancel)
    : EncoderStream(std::move(target), kLzmaOutputBuffer, cancel), api_(api), strm_(std::move(strm)), multi_threaded_(mt) {}

lzma_ret SystemLzmaWriteStream::Step(lzma_action action) {
  strm_->next_out = buffer_.bytes();
  strm_->avail_out = kLzmaOutputBuffer;
  lzma_ret r = api_.Code(strm_.get(), action);
  // The filled part is the buffer size less what is left: 1,048,576 minus 1,048,000 emits 576
  // bytes. It can be 0, as the encoder may take input without giving output yet.
  Emit(kLzmaOutputBuffer - strm_->avail_out);
  return r;
}

void SystemLzmaWriteStream::Encode(std::span<const std::byte> bytes) {
  strm_->next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  strm_->avail_in = bytes.size();
  // Loops until the library has consumed all of `bytes`, so next_in is not needed after the
  // caller's memory goes away. Empty input makes no library call.
  while (strm_->avail_in > 0) {
    // The alone format shares the "xz: " texts.
    if (Step(LZMA_RUN) != LZMA_OK) throw IoError("xz: could not compress the data");
    // A threaded encoder can wait here for blocks to be done.
    Checkpoint();
  }
}

void SystemLzmaWriteStream::Finish() {
  // LZMA_OK here means that output is still pending or the threaded encoder's wait ran out, so the
  // same action is repeated until LZMA_STREAM_END.
  lzma_ret r;
  while ((r = Step(LZMA_FINISH)) == LZMA_OK) Checkpoint();
  if (r != LZMA_STREAM_END) throw IoError("xz: could not finish the data");
}

void SystemLzmaWriteStream::Free() {
  // The destructor calls this as well, so a state that is already released must not be ended
  // again.
  if (!strm_) return;
  api_.End(strm_.get());
  strm_.reset();
}

}  // namespace tarnik::core
