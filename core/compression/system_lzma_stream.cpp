/*
 * Decodes xz or legacy .lzma data pulled from an inner stream, handing liblzma input in pieces of
 * up to 1 MiB and letting it write straight into the caller's buffer. The factories pick a
 * decoder, set it up under a memory limit and take over the caller's stream once that has worked.
 * Read then works with two flags: one records that the inner stream has run dry, the other that
 * the decoder has reported its end. Close drops the library state, and the null pointer left
 * behind marks the stream as closed.
 */
#include "core/compression/system_lzma_stream.h"

#include <algorithm>
#include <new>

#include "runtime/errors.h"
#include "runtime/number_format.h"
#include "runtime/system_info.h"

namespace tarnik::core {

namespace {
constexpr size_t kLzmaInputBuffer = 1 << 20;
}  // namespace

uint64_t SystemLzmaStream::ThreadingMemoryLimit(int64_t available_bytes) {
  constexpr uint64_t kLow = 256ull << 20, kHigh = 4ull << 30;
  if (available_bytes <= 0) return 1ull << 30;
  uint64_t quarter = static_cast<uint64_t>(available_bytes) / 4;
  // A quarter inside the range passes unchanged: 8 GiB available gives 2 GiB. 512 MiB would give
  // 128 MiB and is raised to 256 MiB; 64 GiB would give 16 GiB and is cut to 4 GiB.
  return quarter < kLow ? kLow : quarter > kHigh ? kHigh : quarter;
}

uint64_t SystemLzmaStream::ThreadingMemoryLimit() {
  // The floor is for machines, not for a process held to less by a limit.
  const int64_t available = AvailableMemoryBytes();
  return static_cast<uint64_t>(CapToMappingLimit(static_cast<int64_t>(ThreadingMemoryLimit(available))));
}

uint64_t SystemLzmaStream::DecoderMemoryLimit(int64_t available_bytes) {
  // An unknown amount gets the full ceiling; otherwise 1 GiB available gives 1 GiB, and 8 GiB
  // gives the 1600 MiB ceiling.
  if (available_bytes <= 0) return kDecoderMemoryCeiling;
  return std::min(static_cast<uint64_t>(available_bytes), kDecoderMemoryCeiling);
}

uint64_t SystemLzmaStream::DecoderMemoryLimit() { return DecoderMemoryLimit(AvailableMemoryBytes()); }

std::unique_ptr<SystemLzmaStream> SystemLzmaStream::TryCreate(std::unique_ptr<InputStream>& stream, bool xz,
                                                              int32_t threads) {
  const LzmaApi* api = NativeCompression::SystemLzma();
  if (!api) return nullptr;
  return Create(*api, stream, xz, threads);
}

std::unique_ptr<SystemLzmaStream> SystemLzmaStream::Create(const LzmaApi& api, std::unique_ptr<InputStream>& stream,
                                                           bool xz, int32_t threads) {
  auto strm = std::make_unique<lzma_stream>();
  *strm = LZMA_STREAM_INIT;
  const uint64_t limit = DecoderMemoryLimit();
  lzma_ret r;
  if (!xz) {
    r = api.AloneDecoder(strm.get(), limit);
    threads = 1;
  } else if (threads >= 2 && api.StreamDecoderMt) {
    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads = static_cast<uint32_t>(threads);
    options.timeout = 0;
    // Passing this limit costs threads, while passing memlimit_stop fails the decoding, so the
    // first is held at or below the second. With 16 GiB available and no mapping limit, the 4 GiB
    // share drops to 1600 MiB.
    options.memlimit_threading = std::min(ThreadingMemoryLimit(), limit);
    options.memlimit_stop = limit;
    r = api.StreamDecoderMt(strm.get(), &options);
  } else {
    // Concatenated .xz streams (with the format's zero padding between them)
    // decode as one.
    r = api.StreamDecoder(strm.get(), limit, LZMA_CONCATENATED);
    threads = 1;
  }
  if (r != LZMA_OK) {
    // `stream` has not been moved from yet, so the caller still owns it and can try another
    // decoder.
    api.End(strm.get());
    return nullptr;
  }
  return std::unique_ptr<SystemLzmaStream>(
      new SystemLzmaStream(api, std::move(strm), std::move(stream), xz ? "xz" : "lzma", threads, limit));
}

SystemLzmaStream::SystemLzmaStream(const LzmaApi& api, std::unique_ptr<lzma_stream> strm,
                                   std::unique_ptr<InputStream> inner, std::string name, int32_t threads,
                                   uint64_t memory_limit)
    : api_(api),
      strm_(std::move(strm)),
      inner_(std::move(inner)),
      buffer_(BufferPool::Shared().Rent(kLzmaInputBuffer)),
      name_(std::move(name)),
      threads_(threads),
      memory_limit_(memory_limit) {}

SystemLzmaStream::~SystemLzmaStream() {
  if (strm_) api_.End(strm_.get());
}

void SystemLzmaStream::Close() {
  if (!strm_) return;
  // The decoder goes before the buffer, because next_in may still point into it.
  api_.End(strm_.get());
  strm_.reset();
  buffer_.Return();
  if (inner_) inner_->Close();
  inner_.reset();
}

size_t SystemLzmaStream::Read(std::span<std::byte> destination) {
  if (!strm_) throw ObjectDisposedError("Cannot access a disposed object: SystemLzmaStream");
  if (destination.empty()) return 0;
  while (!finished_) {
    // Refilling while avail_in is above zero would overwrite input the decoder has not consumed.
    if (strm_->avail_in == 0 && !input_ended_) {
      size_t got = inner_->Read(std::span<std::byte>(buffer_.data(), kLzmaInputBuffer));
      if (got == 0) {
        input_ended_ = true;
      } else {
        strm_->next_in = buffer_.bytes();
        strm_->avail_in = got;
      }
    }
    strm_->next_out = reinterpret_cast<uint8_t*>(destination.data());
    strm_->avail_out = destination.size();
    // LZMA_FINISH says that no input follows. With LZMA_CONCATENATED the decoder needs it to
    // report LZMA_STREAM_END, since another stream could otherwise still come.
    lzma_ret r = api_.Code(strm_.get(), input_ended_ ? LZMA_FINISH : LZMA_RUN);
    size_t produced = destination.size() - strm_->avail_out;
    if (r == LZMA_STREAM_END) {
      finished_ = true;
    } else if (r == LZMA_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (r == LZMA_MEMLIMIT_ERROR) {
      throw InvalidDataError(name_ + ": decoding needs more than the " +
                             FormatN0(static_cast<int64_t>(memory_limit_ >> 20)) +
                             " MiB of memory allowed (the file declares a dictionary that large)");
    } else if (r == LZMA_BUF_ERROR && input_ended_ && produced == 0) {
      // LZMA_BUF_ERROR means that no progress was possible. Before the end of the input it just
      // leads to another pass with fresh data; after it, nothing can complete the stream.
      throw InvalidDataError(name_ + ": the data ended before its end mark (the file may be cut short)");
    } else if (r != LZMA_OK && r != LZMA_BUF_ERROR) {
      throw InvalidDataError(name_ + ": could not read the data (error " + std::to_string(static_cast<int>(r)) + ")");
    }
    // Bytes that arrive together with the end are returned first; the next call skips the loop and
    // returns 0.
    if (produced > 0) return produced;
  }
  return 0;
}

}  // namespace tarnik::core
