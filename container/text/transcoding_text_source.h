// A wrapper around any sequential text source that looks at the first
// 256 KiB, and when the text is Shift_JIS, EUC-JP, UTF-16, UTF-8 with a
// byte-order mark or UTF-8 with lone-CR line ends, hands on UTF-8 without mark
// and with folded line ends instead; otherwise the bytes pass unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/bounded_queue.h"
#include "container/text/sequential_text_source.h"
#include "container/text/utf8_transcoder.h"
#include "runtime/buffer_pool.h"

namespace tarnik::qor {

class TranscodingTextSource final : public ISequentialTextSource {
 public:
  static constexpr int32_t kHeadSize = 262'144;
  static constexpr int32_t kReadSize = 1'048'576;
  static constexpr int32_t kInitialOutput = 2'097'152;
  static constexpr int32_t kRingSize = 8'388'608;
  // Raw pieces read ahead of the transcoder, so that decoding the inner
  // source (inflating a gzip file, say) overlaps with transcoding.
  static constexpr size_t kReadAhead = 4;

  // Reads the head of `inner` (the wrapper owns it from here) and decides.
  // UTF-32 input raises Utf32Guard::Rejected with the inner source's name.
  static std::unique_ptr<ISequentialTextSource> Wrap(std::unique_ptr<ISequentialTextSource> inner);

  ~TranscodingTextSource() override;

  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override { return inner_->CompressedPosition(); }
  int64_t CompressedLength() const override { return inner_->CompressedLength(); }
  // With a transcoder and once the text has ended: inner's record with the
  // encoding the input had. Otherwise inner's record.
  SidecarSource Source() const override;
  std::optional<std::vector<SidecarSource>> AllSources() const override { return inner_->AllSources(); }
  std::optional<nlohmann::ordered_json> ExtraMetadata() const override;
  // A transcoded text keeps its own CRC of the raw bytes, so the builder need not.
  bool NeedsWholeCrc() const override { return transcoder_ ? false : inner_->NeedsWholeCrc(); }
  // The builder's count and CRC describe UTF-8; with a transcoder, inner is
  // checked against the raw bytes it delivered instead.
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override;
  void Dispose() override;

  const Utf8Transcoder* Transcoder() const { return transcoder_.get(); }

 private:
  TranscodingTextSource(std::unique_ptr<ISequentialTextSource> inner, PooledBuffer head, int32_t head_length,
                        std::unique_ptr<Utf8Transcoder> transcoder);
  void ReadAhead();
  void Account(std::span<const std::byte> raw);
  void Deliver(std::span<const std::byte> utf8);
  uint32_t RawSuffixCrc(int64_t n) const;

  std::unique_ptr<ISequentialTextSource> inner_;
  std::unique_ptr<Utf8Transcoder> transcoder_;
  PooledBuffer head_;
  int32_t head_length_;
  int32_t head_used_ = 0;
  PooledBuffer output_;
  size_t output_length_ = 0;
  size_t output_position_ = 0;
  bool finished_ = false;
  bool needs_crc_ = false;
  uint32_t raw_crc_ = 0xFFFFFFFFu;
  int64_t raw_total_ = 0;
  PooledBuffer ring_;
  Utf8Transcoder::Deliver deliver_;

  struct RawPiece {
    PooledBuffer buffer;
    int32_t length = 0;
  };
  // The next raw piece of inner; nothing at its end.
  std::optional<RawPiece> ReadPiece();
  // With a transcoder, one thread reads inner from the head on and hands the
  // raw pieces over in order; ReadBlock takes them (or reads them itself when
  // the process may not start that thread). Closed at inner's end, failed
  // with inner's error.
  BoundedQueue<RawPiece> raw_pieces_{kReadAhead};
  std::atomic<bool> stopping_{false};
  std::jthread read_ahead_;
  // No thread to read ahead could be started: ReadBlock reads inner itself.
  bool reads_here_ = false;
};

}  // namespace tarnik::qor
