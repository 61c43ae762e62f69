/*
 * Wraps another text source so that its content comes out as UTF-8 with the chosen line ends
 * folded. Wrap reads a head, detects the encoding and decides whether a transcoder is needed;
 * without one, the head and the remaining bytes pass through unchanged. Otherwise a thread reads
 * raw pieces ahead into a queue, and ReadBlock pops, accounts and transcodes them into an output
 * buffer from which blocks are copied. Raw byte counts and checksums are kept beside the text,
 * because the inner source must be verified against its own bytes. Disposal stops the thread
 * before closing the inner source.
 */
#include "container/text/transcoding_text_source.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "container/text/gzip_text_source.h"
#include "container/text/utf32_guard.h"
#include "core/compression/crc32.h"
#include "core/text/encoding_detector.h"
#include "core/text/utf32_rejected.h"
#include "runtime/errors.h"
#include "runtime/thread_start.h"

namespace tarnik::qor {

std::unique_ptr<ISequentialTextSource> TranscodingTextSource::Wrap(std::unique_ptr<ISequentialTextSource> inner) {
  PooledBuffer head = BufferPool::Shared().Rent(kHeadSize);
  int32_t have = 0;
  // Collects the head over several reads if need be; fewer than kHeadSize bytes means the input
  // has ended.
  while (have < kHeadSize) {
    const int32_t n = inner->ReadBlock({head.data() + have, static_cast<size_t>(kHeadSize - have)});
    if (n <= 0) break;
    have += n;
  }
  const std::span<const std::byte> bytes(head.data(), static_cast<size_t>(have));
  const core::DetectedEncoding detected = core::EncodingDetector::Detect(bytes, kHeadSize);
  // The raw bytes are also tested for a UTF-32 mark, so such input is refused even if detection
  // named another encoding.
  if (Utf32Guard::IsUtf32(*detected.Encoding) || core::Utf32Rejected::IsUtf32Bom(bytes))
    throw Utf32Guard::Rejected(inner->Source().Name);
  // Keeps the subspan below within the bytes that were read.
  const int32_t bom = std::min(detected.BomLength, have);
  const NewlineFold fold = NewlineFolding::Decide(*detected.Encoding, bytes.subspan(static_cast<size_t>(bom)));
  std::unique_ptr<Utf8Transcoder> transcoder;
  if (Utf8Transcoder::Applies(*detected.Encoding, fold, detected.BomLength))
    transcoder = std::make_unique<Utf8Transcoder>(*detected.Encoding, detected.BomLength, fold == NewlineFold::Cr, fold);
  return std::unique_ptr<ISequentialTextSource>(
      new TranscodingTextSource(std::move(inner), std::move(head), have, std::move(transcoder)));
}

TranscodingTextSource::TranscodingTextSource(std::unique_ptr<ISequentialTextSource> inner, PooledBuffer head,
                                             int32_t head_length, std::unique_ptr<Utf8Transcoder> transcoder)
    : inner_(std::move(inner)),
      transcoder_(std::move(transcoder)),
      head_(std::move(head)),
      head_length_(head_length) {
  // Passing through needs no output buffer, ring or thread, and ReadBlock then reads inner_
  // directly.
  if (!transcoder_) return;
  output_ = BufferPool::Shared().Rent(kInitialOutput);
  needs_crc_ = inner_->NeedsWholeCrc();
  if (needs_crc_) ring_ = BufferPool::Shared().Rent(kRingSize);
  deliver_ = [this](std::span<const std::byte> utf8) { Deliver(utf8); };
  // The head precedes every queued piece in the file, so it must enter the checksum and the ring
  // first. ReadBlock later transcodes it without accounting it again.
  Account({head_.data(), static_cast<size_t>(head_length_)});
  // Without a thread to read ahead, the reading thread reads as it goes.
  if (std::optional<std::jthread> reader = TryStartThread([this] { ReadAhead(); })) {
    read_ahead_ = std::move(*reader);
  } else {
    reads_here_ = true;
  }
}

std::optional<TranscodingTextSource::RawPiece> TranscodingTextSource::ReadPiece() {
  PooledBuffer buffer = BufferPool::Shared().Rent(kReadSize);
  const int32_t n = inner_->ReadBlock(buffer.span().first(kReadSize));
  // An empty result means the end of the input, both to ReadAhead and to ReadBlock.
  if (n <= 0) return std::nullopt;
  return RawPiece{std::move(buffer), n};
}

void TranscodingTextSource::ReadAhead() {
  try {
    // The flag is looked at only between pieces, so a read that is under way finishes first.
    while (!stopping_.load(std::memory_order_relaxed)) {
      std::optional<RawPiece> piece = ReadPiece();
      if (!piece) {
        // Marks a normal end: ReadBlock then gets no piece and finishes the transcoder.
        raw_pieces_.TryClose();
        return;
      }
      raw_pieces_.Push(std::move(*piece));
    }
  } catch (...) {
    // The reader sees inner's failure at its next piece (after a Dispose the
    // queue holds its own failure already and keeps it).
    raw_pieces_.Fail(std::current_exception());
  }
}

TranscodingTextSource::~TranscodingTextSource() { Dispose(); }

void TranscodingTextSource::Account(std::span<const std::byte> raw) {
  if (needs_crc_) {
    // The running value is not yet finished; VerifyComplete inverts it.
    raw_crc_ = core::Crc32::Update(raw_crc_, raw);
    // Keep the newest raw bytes for a suffix CRC at the end.
    std::span<const std::byte> tail = raw.size() > static_cast<size_t>(kRingSize) ? raw.last(kRingSize) : raw;
    // Raw offset p is stored at p % kRingSize. Bytes skipped from an oversized piece still move
    // the position on, so that this mapping holds.
    int64_t position = raw_total_ + static_cast<int64_t>(raw.size() - tail.size());
    while (!tail.empty()) {
      const size_t at = static_cast<size_t>(position % kRingSize);
      // Stops at the end of the ring and wraps. With a ring of 10 and position 8, five bytes go to
      // slots 8 and 9, then to 0 to 2.
      const size_t n = std::min(tail.size(), static_cast<size_t>(kRingSize) - at);
      std::memcpy(ring_.data() + at, tail.data(), n);
      tail = tail.subspan(n);
      position += static_cast<int64_t>(n);
    }
  }
  // Raised only now, because the ring position above starts from the old total.
  raw_total_ += static_cast<int64_t>(raw.size());
}

void TranscodingTextSource::Deliver(std::span<const std::byte> utf8) {
  // Appends behind text not yet handed out, as one Push may call this more than once.
  const size_t needed = output_length_ + utf8.size();
  if (needed > output_.size()) {
    // At least doubling keeps repeated growth from copying the text again for each small addition.
    PooledBuffer grown = BufferPool::Shared().Rent(std::max(output_.size() * 2, needed));
    std::memcpy(grown.data(), output_.data(), output_length_);
    output_ = std::move(grown);
  }
  std::memcpy(output_.data() + output_length_, utf8.data(), utf8.size());
  output_length_ = needed;
}

int32_t TranscodingTextSource::ReadBlock(std::span<std::byte> destination) {
  size_t copied = 0;
  if (!transcoder_) {
    // Bytes that Wrap took for detection are handed out first; after them the inner source
    // continues where the head stopped.
    const size_t from_head = std::min(destination.size(), static_cast<size_t>(head_length_ - head_used_));
    std::memcpy(destination.data(), head_.data() + head_used_, from_head);
    head_used_ += static_cast<int32_t>(from_head);
    copied = from_head;
    while (copied < destination.size()) {
      const int32_t n = inner_->ReadBlock(destination.subspan(copied));
      if (n <= 0) break;
      copied += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(copied);
  }
  // Runs until the destination is full or the text ends, so a short block occurs only at the end.
  while (copied < destination.size()) {
    if (output_position_ < output_length_) {
      const size_t n = std::min(destination.size() - copied, output_length_ - output_position_);
      std::memcpy(destination.data() + copied, output_.data() + output_position_, n);
      output_position_ += n;
      copied += n;
      continue;
    }
    if (finished_) return static_cast<int32_t>(copied);
    // Reached only when all output has been copied, so Deliver can start again at the front of the
    // buffer.
    output_length_ = 0;
    output_position_ = 0;
    if (head_used_ < head_length_) {
      transcoder_->Push({head_.data() + head_used_, static_cast<size_t>(head_length_ - head_used_)}, deliver_);
      head_used_ = head_length_;
      continue;
    }
    // Without the thread nothing is popped from the queue that Dispose fails, so disposal has to
    // be noticed here before inner_ is read.
    if (reads_here_ && stopping_.load(std::memory_order_relaxed))
      throw ObjectDisposedError("Cannot access a disposed object: TranscodingTextSource");
    std::optional<RawPiece> piece = reads_here_ ? ReadPiece() : raw_pieces_.Pop();
    if (!piece) {
      // Finishing may still deliver text, so the loop goes round once more to copy it before
      // finished_ ends the reading.
      transcoder_->Finish(deliver_);
      finished_ = true;
      continue;
    }
    const std::span<const std::byte> raw(piece->buffer.data(), static_cast<size_t>(piece->length));
    Account(raw);
    transcoder_->Push(raw, deliver_);
  }
  return static_cast<int32_t>(copied);
}

SidecarSource TranscodingTextSource::Source() const {
  SidecarSource source = inner_->Source();
  // The number of input bytes is final only after the transcoder has finished; until then the
  // inner record is returned without an encoding.
  if (!transcoder_ || !finished_) return source;
  SourceEncoding encoding;
  encoding.Name = transcoder_->Name();
  encoding.Bom = transcoder_->BomLength();
  encoding.OriginalLength = transcoder_->InputBytes();
  // None has no name, so Newline then stays unset.
  if (auto name = NewlineFolding::NameOf(transcoder_->Fold())) encoding.Newline = std::string(*name);
  source.Encoding = std::move(encoding);
  return source;
}

std::optional<nlohmann::ordered_json> TranscodingTextSource::ExtraMetadata() const { return inner_->ExtraMetadata(); }

uint32_t TranscodingTextSource::RawSuffixCrc(int64_t n) const {
  if (n <= 0) return 0;
  // The ring holds at most the newest kRingSize bytes, and no more than were read.
  if (n <= kRingSize && n <= raw_total_) {
    uint32_t crc = 0xFFFFFFFFu;
    int64_t position = raw_total_ - n;
    int64_t left = n;
    while (left > 0) {
      // Reads in file order across the wrap. With a ring of 10, a total of 25 and n = 8, it starts
      // at offset 17, takes slots 7 to 9 and then 0 to 4.
      const size_t at = static_cast<size_t>(position % kRingSize);
      const size_t take = static_cast<size_t>(std::min<int64_t>(left, kRingSize - static_cast<int64_t>(at)));
      crc = core::Crc32::Update(crc, {ring_.data() + at, take});
      position += static_cast<int64_t>(take);
      left -= static_cast<int64_t>(take);
    }
    return ~crc;
  }
  // The ring no longer holds those bytes: decode the file a second time.
  // Only a gzip source read by the built-in decoder asks for a suffix, and
  // only for a multi-member file whose last member expands beyond the ring.
  if (const auto* gzip = dynamic_cast<const GzipTextSource*>(inner_.get()))
    return gzip->SuffixCrcByDecodingAgain(raw_total_, n);
  throw InvalidOperationError("the last " + std::to_string(n) + " raw bytes are no longer held");
}

void TranscodingTextSource::VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) {
  if (!transcoder_) {
    // Nothing was changed on the way, so the caller's count and checksum already describe the
    // inner bytes.
    inner_->VerifyComplete(written, crc, suffix_crc);
    return;
  }
  SuffixCrc raw_suffix;
  if (needs_crc_) raw_suffix = [this](int64_t n) { return RawSuffixCrc(n); };
  // The caller's figures describe the UTF-8 output, so they are replaced by the count and checksum
  // of the raw input. raw_suffix stays empty when no checksum was kept.
  inner_->VerifyComplete(transcoder_->InputBytes(), ~raw_crc_, raw_suffix);
}

void TranscodingTextSource::Dispose() {
  // The read-ahead thread must be out of inner before inner closes.
  stopping_.store(true, std::memory_order_relaxed);
  // Done before the join; a ReadBlock that pops afterwards reports the disposal rather than a
  // normal end of text.
  raw_pieces_.Fail(std::make_exception_ptr(ObjectDisposedError("Cannot access a disposed object: TranscodingTextSource")));
  // Not joinable when no thread was started or an earlier Dispose has joined it, so repeated calls
  // are fine.
  if (read_ahead_.joinable()) read_ahead_.join();
  if (inner_) inner_->Dispose();
}

}  // namespace tarnik::qor
