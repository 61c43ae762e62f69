#include "core/compression/system_bzip2_write_stream.h"

#include <climits>

#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kOutputBuffer = 1 << 20;
}  // namespace

std::unique_ptr<SystemBzip2WriteStream> SystemBzip2WriteStream::TryCreate(OutputTarget& target) {
  if (!NativeCompression::Enabled()) return nullptr;
  const Bzip2Api* api = NativeCompression::SystemBzip2();
  if (!api) return nullptr;
  return Create(*api, target);
}

std::unique_ptr<SystemBzip2WriteStream> SystemBzip2WriteStream::Create(const Bzip2Api& api, OutputTarget& target) {
  auto strm = std::make_unique<bz_stream>();
  *strm = bz_stream{};
  if (api.CompressInit(strm.get(), 9, 0, 0) != BZ_OK) return nullptr;
  return std::unique_ptr<SystemBzip2WriteStream>(new SystemBzip2WriteStream(api, std::move(strm), std::move(target)));
}

SystemBzip2WriteStream::SystemBzip2WriteStream(const Bzip2Api& api, std::unique_ptr<bz_stream> strm,
                                               OutputTarget target)
    : api_(api), strm_(std::move(strm)), target_(std::move(target)), buffer_(BufferPool::Shared().Rent(kOutputBuffer)) {}

SystemBzip2WriteStream::~SystemBzip2WriteStream() {
  // Without Close the data stays unfinished; only the library state goes.
  if (strm_) api_.CompressEnd(strm_.get());
}

int SystemBzip2WriteStream::Step(int action) {
  strm_->next_out = buffer_.chars();
  strm_->avail_out = static_cast<unsigned>(kOutputBuffer);
  int r = api_.Compress(strm_.get(), action);
  size_t produced = kOutputBuffer - strm_->avail_out;
  if (produced > 0) target_->Write(std::span<const std::byte>(buffer_.data(), produced));
  return r;
}

void SystemBzip2WriteStream::Write(std::span<const std::byte> bytes) {
  if (!strm_) throw ObjectDisposedError("Cannot access a disposed object: SystemBzip2WriteStream");
  while (!bytes.empty()) {
    // avail_in is 32-bit; larger spans go in slices.
    size_t slice = std::min<size_t>(bytes.size(), UINT_MAX);
    strm_->next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    strm_->avail_in = static_cast<unsigned>(slice);
    while (strm_->avail_in > 0) {
      if (Step(BZ_RUN) != BZ_RUN_OK) throw IoError("bzip2: could not compress the data");
    }
    bytes = bytes.subspan(slice);
  }
}

void SystemBzip2WriteStream::Release() {
  api_.CompressEnd(strm_.get());
  strm_.reset();
  buffer_.Return();
}

void SystemBzip2WriteStream::Close() {
  if (!strm_) return;
  try {
    int r;
    do {
      r = Step(BZ_FINISH);
    } while (r == BZ_FINISH_OK);
    if (r != BZ_STREAM_END) throw IoError("bzip2: could not finish the data");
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
