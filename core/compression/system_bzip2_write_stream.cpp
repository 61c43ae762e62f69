/*
 * Compresses bytes with bzip2 through a function table and passes the result to the base class in
 * pieces of at most one buffer. Encode and Finish both drive Step, which makes one library call
 * with the whole of buffer_ as room for output and emits what came out. Finish must follow the
 * last Encode, because it closes the bzip2 stream, and Free releases the library state.
 */
#include "core/compression/system_bzip2_write_stream.h"

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kBzip2OutputBuffer = 1 << 20;
}  // namespace

std::unique_ptr<SystemBzip2WriteStream> SystemBzip2WriteStream::TryCreate(OutputTarget& target,
                                                                          const CancellationToken& cancel) {
  const Bzip2Api* api = NativeCompression::SystemBzip2();
  if (!api) return nullptr;
  return Create(*api, target, cancel);
}

std::unique_ptr<SystemBzip2WriteStream> SystemBzip2WriteStream::Create(const Bzip2Api& api, OutputTarget& target,
                                                                       const CancellationToken& cancel) {
  auto strm = std::make_unique<bz_stream>();
  *strm = bz_stream{};
  // Block size 9 means blocks of 900,000 bytes, the largest bzip2 has; the last 0 picks the
  // library's default work factor.
  if (api.CompressInit(strm.get(), 9, 0, 0) != BZ_OK) return nullptr;
  return std::unique_ptr<SystemBzip2WriteStream>(
      new SystemBzip2WriteStream(api, std::move(strm), std::move(target), cancel));
}

SystemBzip2WriteStream::SystemBzip2WriteStream(const Bzip2Api& api, std::unique_ptr<bz_stream> strm,
                                               OutputTarget target, const CancellationToken& cancel)
    : EncoderStream(std::move(target), kBzip2OutputBuffer, cancel), api_(api), strm_(std::move(strm)) {}

int SystemBzip2WriteStream::Step(int action) {
  strm_->next_out = buffer_.chars();
  strm_->avail_out = static_cast<unsigned>(kBzip2OutputBuffer);
  int r = api_.Compress(strm_.get(), action);
  // The count is often 0, since the library gathers a whole block before it writes anything.
  Emit(kBzip2OutputBuffer - strm_->avail_out);
  return r;
}

void SystemBzip2WriteStream::Encode(std::span<const std::byte> bytes) {
  strm_->next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  strm_->avail_in = static_cast<unsigned>(bytes.size());
  while (strm_->avail_in > 0) {
    if (Step(BZ_RUN) != BZ_RUN_OK) throw IoError("bzip2: could not compress the data");
  }
}

void SystemBzip2WriteStream::Finish() {
  // BZ_FINISH_OK means more output is waiting, so the call is repeated with a fresh buffer until
  // BZ_STREAM_END.
  int r;
  while ((r = Step(BZ_FINISH)) == BZ_FINISH_OK) Checkpoint();
  if (r != BZ_STREAM_END) throw IoError("bzip2: could not finish the data");
}

void SystemBzip2WriteStream::Free() {
  // A second call finds no stream and does nothing.
  if (!strm_) return;
  api_.CompressEnd(strm_.get());
  strm_.reset();
}

}  // namespace tarnik::core
