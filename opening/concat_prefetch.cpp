#include "opening/concat_prefetch.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/text/newline_folding.h"
#include "container/text/utf32_guard.h"
#include "container/text/utf8_transcoder.h"
#include "core/compression/crc32.h"
#include "core/text/encoding_detector.h"
#include "core/text/newline_counter.h"
#include "core/text/utf32_rejected.h"
#include "opening/concat_piece.h"
#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

constexpr size_t kDetectBytes = 0x40000;

}  // namespace

std::shared_ptr<ConcatTextSource::Prefetch> ConcatTextSource::Prefetch::Create(const MergedPiece& piece,
                                                                               PermitCounter& budget,
                                                                               ChunkCache& buffers,
                                                                               const std::atomic<bool>& stop_all) {
  return std::shared_ptr<Prefetch>(new Prefetch(piece, budget, buffers, stop_all));
}

// Queued chunks give their buffers back by themselves; the last owner may
// be a reading thread that just finished the job.
ConcatTextSource::Prefetch::~Prefetch() = default;

void ConcatTextSource::Prefetch::MakeCurrent() {
  current_.store(true, std::memory_order_release);
  // A wait for a budget permit ends now and continues on the window.
  budget_.Wake();
}

void ConcatTextSource::Prefetch::Wake() {
  budget_.Wake();
  window_.Wake();
}

std::pair<bool, bool> ConcatTextSource::Prefetch::TakePermit() {
  if (!current_.load(std::memory_order_acquire)) {
    const bool got = budget_.Acquire([this] {
      return stop_all_.load(std::memory_order_acquire) || current_.load(std::memory_order_acquire);
    });
    if (got) return {true, true};
  }
  const bool got = window_.Acquire([this] { return stop_all_.load(std::memory_order_acquire); });
  return {got, false};
}

void ConcatTextSource::Prefetch::GiveBack(bool budgeted) {
  if (budgeted) budget_.Release();
  else window_.Release();
}

void ConcatTextSource::Prefetch::Send(Chunk chunk) {
  // Counted here, where pieces are read side by side, rather than on the
  // one thread that hands the text out.
  chunk.Lines = core::NewlineCounter::Count({chunk.Bytes(), static_cast<size_t>(chunk.Length)});
  {
    std::lock_guard lock(queue_lock_);
    queue_.push_back(std::move(chunk));
  }
  queue_changed_.notify_one();
}

void ConcatTextSource::Prefetch::Complete() {
  std::lock_guard lock(queue_lock_);
  completed_ = true;
  // Under the lock: the thread waiting in Dispose may let go of this object
  // as soon as it can take the lock again.
  queue_changed_.notify_all();
}

void ConcatTextSource::Prefetch::Run(int32_t decode_threads, const core::CodecLibraries& libraries) {
  std::unique_ptr<Piece> piece;
  try {
    if (stop_all_.load(std::memory_order_acquire)) throw CancelledError();
    piece = Piece::Open(piece_, decode_threads, libraries);
    const bool needs_crc = piece->NeedsCrc();
    uint32_t crc = 0xFFFFFFFFu;
    int64_t total = 0;
    bool examined = false;
    std::unique_ptr<Utf8Transcoder> transcoder;
    std::vector<std::byte> output;
    const Utf8Transcoder::Deliver deliver = [&output](std::span<const std::byte> utf8) {
      output.insert(output.end(), utf8.begin(), utf8.end());
    };
    // Sends the transcoder's output under the permit already taken.
    auto send_output = [&](bool budgeted) {
      if (output.empty()) {
        GiveBack(budgeted);
        return;
      }
      PooledBuffer copy = BufferPool::Shared().Rent(output.size());
      std::memcpy(copy.data(), output.data(), output.size());
      Send(Chunk{std::move(copy), static_cast<int32_t>(output.size()), budgeted, 0, nullptr, nullptr});
    };
    for (;;) {
      auto [taken, budgeted] = TakePermit();
      if (!taken) throw CancelledError();
      PooledBuffer buffer;
      // A plain file's bytes come as a view of its map, without a copy.
      std::shared_ptr<const void> mapped;
      std::span<const std::byte> view;
      int32_t n = 0;
      try {
        view = piece->NextMapped(kChunkBytes, mapped);
        if (!view.empty()) {
          n = static_cast<int32_t>(view.size());
        } else {
          buffer = buffers_.Rent();
          n = piece->ReadFully(buffer.span().first(kChunkBytes));
          view = {buffer.data(), static_cast<size_t>(n)};
        }
      } catch (...) {
        if (buffer) buffers_.Give(std::move(buffer));
        GiveBack(budgeted);
        throw;
      }
      if (n == 0) {
        buffers_.Give(std::move(buffer));
        GiveBack(budgeted);
        // What was handed out is what the file held, but not all of it: a
        // piece cut short while it is read fails as one cut under its maps.
        if (piece->EndedShort()) throw ChangedWhileRead(piece_.Name);
        if (needs_crc) piece->Verify(total, ~crc);
        if (transcoder) {
          output.clear();
          transcoder->Finish(deliver);
          if (!output.empty()) {
            if (!window_.Acquire([this] { return stop_all_.load(std::memory_order_acquire); }))
              throw CancelledError();
            send_output(false);
          }
          SourceEncoding encoding;
          encoding.Name = transcoder->Name();
          encoding.Bom = transcoder->BomLength();
          encoding.OriginalLength = transcoder->InputBytes();
          if (auto name = NewlineFolding::NameOf(transcoder->Fold())) encoding.Newline = std::string(*name);
          encoding_ = std::move(encoding);
        }
        break;
      }
      const std::span<const std::byte> bytes = view;
      if (needs_crc) crc = core::Crc32::Update(crc, bytes);
      total += n;
      compressed_position_.exchange(piece->Position(), std::memory_order_acq_rel);
      if (!examined) {
        examined = true;
        const std::span<const std::byte> head = bytes.first(std::min(bytes.size(), kDetectBytes));
        const core::DetectedEncoding detected = core::EncodingDetector::DetectFromBuffer(head);
        if (Utf32Guard::IsUtf32(*detected.Encoding) || core::Utf32Rejected::IsUtf32Bom(head)) {
          if (buffer) buffers_.Give(std::move(buffer));
          GiveBack(budgeted);
          throw Utf32Guard::Rejected(piece_.Name);
        }
        const int32_t bom = std::min<int32_t>(detected.BomLength, static_cast<int32_t>(head.size()));
        const NewlineFold fold = NewlineFolding::Decide(*detected.Encoding, head.subspan(static_cast<size_t>(bom)));
        if (Utf8Transcoder::Applies(*detected.Encoding, fold, detected.BomLength)) {
          transcoder = std::make_unique<Utf8Transcoder>(*detected.Encoding, detected.BomLength,
                                                        fold == NewlineFold::Cr, fold);
        }
      }
      if (transcoder) {
        output.clear();
        try {
          transcoder->Push(bytes, deliver);
        } catch (...) {
          if (buffer) buffers_.Give(std::move(buffer));
          GiveBack(budgeted);
          throw;
        }
        if (buffer) buffers_.Give(std::move(buffer));
        send_output(budgeted);
      } else {
        const std::byte* at = mapped ? view.data() : nullptr;
        Send(Chunk{std::move(buffer), n, budgeted, 0, std::move(mapped), at});
      }
    }
  } catch (...) {
    failure_ = std::current_exception();
  }
  if (piece) {
    mapping_ = piece->Mapping();
    piece->Close();
  }
  Complete();
}

bool ConcatTextSource::Prefetch::Next(Chunk& chunk) {
  std::unique_lock lock(queue_lock_);
  queue_changed_.wait(lock, [this] { return completed_ || !queue_.empty(); });
  if (queue_.empty()) return false;
  chunk = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void ConcatTextSource::Prefetch::Dispose() {
  Wake();
  std::deque<Chunk> left;
  {
    std::unique_lock lock(queue_lock_);
    queue_changed_.wait(lock, [this] { return completed_; });
    left.swap(queue_);
  }
  // Buffers go back to the pool; the permits of budgeted chunks go back to
  // the budget so that the pieces after this one can still read.
  for (Chunk& c : left) {
    buffers_.Give(std::move(c.Buffer));
    if (c.Budgeted) budget_.Release();
  }
}

}  // namespace tarnik::qor
