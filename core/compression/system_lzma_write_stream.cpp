#include "core/compression/system_lzma_write_stream.h"

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kOutputBuffer = 1 << 20;
constexpr uint32_t kPreset = 6;
}  // namespace

std::unique_ptr<SystemLzmaWriteStream> SystemLzmaWriteStream::TryCreate(OutputTarget& target, bool xz,
                                                                        int32_t threads) {
  if (!NativeCompression::Enabled()) return nullptr;
  const LzmaApi* api = NativeCompression::SystemLzma();
  if (!api) return nullptr;
  return Create(*api, target, xz, threads);
}

std::unique_ptr<SystemLzmaWriteStream> SystemLzmaWriteStream::Create(const LzmaApi& api, OutputTarget& target,
                                                                     bool xz, int32_t threads) {
  auto strm = std::make_unique<lzma_stream>();
  *strm = LZMA_STREAM_INIT;
  lzma_ret r = LZMA_PROG_ERROR;
  bool mt = false;
  if (xz) {
    if (threads > 1 && api.StreamEncoderMt) {
      lzma_mt options{};
      options.threads = static_cast<uint32_t>(threads);
      options.preset = kPreset;
      options.check = LZMA_CHECK_CRC64;
      r = api.StreamEncoderMt(strm.get(), &options);
      mt = r == LZMA_OK;
    }
    // The same format from one thread when the threaded encoder is missing
    // or declines.
    if (r != LZMA_OK) r = api.EasyEncoder(strm.get(), kPreset, LZMA_CHECK_CRC64);
  } else {
    lzma_options_lzma options{};
    if (!api.LzmaPreset(&options, kPreset)) r = api.AloneEncoder(strm.get(), &options);
  }
  if (r != LZMA_OK) {
    api.End(strm.get());
    return nullptr;
  }
  return std::unique_ptr<SystemLzmaWriteStream>(new SystemLzmaWriteStream(api, std::move(strm), std::move(target), mt));
}

SystemLzmaWriteStream::SystemLzmaWriteStream(const LzmaApi& api, std::unique_ptr<lzma_stream> strm,
                                             OutputTarget target, bool mt)
    : api_(api),
      strm_(std::move(strm)),
      target_(std::move(target)),
      buffer_(BufferPool::Shared().Rent(kOutputBuffer)),
      multi_threaded_(mt) {}

SystemLzmaWriteStream::~SystemLzmaWriteStream() {
  // Without Close the data stays unfinished; only the library state goes.
  if (strm_) api_.End(strm_.get());
}

lzma_ret SystemLzmaWriteStream::Step(lzma_action action) {
  strm_->next_out = buffer_.bytes();
  strm_->avail_out = kOutputBuffer;
  lzma_ret r = api_.Code(strm_.get(), action);
  size_t produced = kOutputBuffer - strm_->avail_out;
  if (produced > 0) target_->Write(std::span<const std::byte>(buffer_.data(), produced));
  return r;
}

void SystemLzmaWriteStream::Write(std::span<const std::byte> bytes) {
  if (!strm_) throw ObjectDisposedError("Cannot access a disposed object: SystemLzmaWriteStream");
  strm_->next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  strm_->avail_in = bytes.size();
  while (strm_->avail_in > 0) {
    // The alone format shares the "xz: " texts.
    if (Step(LZMA_RUN) != LZMA_OK) throw IoError("xz: could not compress the data");
  }
}

void SystemLzmaWriteStream::Release() {
  api_.End(strm_.get());
  strm_.reset();
  buffer_.Return();
}

void SystemLzmaWriteStream::Close() {
  if (!strm_) return;
  try {
    lzma_ret r;
    do {
      r = Step(LZMA_FINISH);
    } while (r == LZMA_OK);
    if (r != LZMA_STREAM_END) throw IoError("xz: could not finish the data");
    target_->Flush();
  } catch (...) {
    Release();
    target_.Release();
    throw;
  }
  Release();
  target_.Release();
}

}  // namespace tarnik::core
