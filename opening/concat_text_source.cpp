#include "opening/concat_text_source.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "opening/concat_piece.h"
#include "opening/concat_prefetch.h"
#include "runtime/errors.h"
#include "runtime/system_info.h"

namespace tarnik::qor {

namespace {

constexpr std::byte kLf{10};
constexpr std::byte kLineEnd[1] = {kLf};

}  // namespace

ConcatTextSource::ConcatTextSource(std::vector<MergedPiece> pieces, int32_t threads, int64_t memory_budget,
                                   const core::CodecLibraries& libraries)
    : pieces_(std::move(pieces)), libraries_(libraries) {
  if (pieces_.empty()) throw ArgumentError("no files", "pieces");
  if (threads <= 0) threads = core::CompressedFormats::DefaultDecodeThreads();
  if (memory_budget <= 0) memory_budget = DefaultBudget();
  budget_ = std::make_unique<PermitCounter>(std::max<int64_t>(1, memory_budget / kChunkBytes));
  buffers_ = std::make_shared<ChunkCache>();
  prefetches_.resize(pieces_.size());
  source_ = MergedPiece::ToSource(pieces_.front(), 0, 0, -1);
  std::vector<core::CompressedKind> kinds;
  kinds.reserve(pieces_.size());
  for (const MergedPiece& piece : pieces_) {
    compressed_length_ += piece.CompressedLength;
    kinds.push_back(KindOf(piece));
  }
  read_ahead_ = std::max(0, threads - 1);
  decode_threads_ = core::CompressedFormats::DecodeThreadsFor(kinds, threads);
  // Nothing reads a piece without a reading thread: the first one starts
  // with the source, before work that can do without a thread of its own
  // takes the last ones a limit on threads leaves.
  readers_.emplace_back([this] { ReadPieces(); });
}

ConcatTextSource::~ConcatTextSource() { Dispose(); }

int64_t ConcatTextSource::DefaultBudget() {
  const int64_t eighth = AvailableMemoryBytes() / 8;
  // Under a limit on what the process may map, the floor would be room
  // that the run's data needs: reading ahead less only waits more.
  if (MappingLimitBinds()) return std::clamp<int64_t>(eighth, kChunkBytes, kMaxBudget);
  return std::clamp<int64_t>(eighth, kMinBudget, kMaxBudget);
}

int32_t ConcatTextSource::ReadHead(const MergedPiece& piece, std::span<std::byte> buffer,
                                   const core::CodecLibraries& libraries) {
  std::unique_ptr<Piece> open = Piece::Open(piece, 0, libraries);
  const int32_t n = open->ReadFully(buffer);
  open->Close();
  return n;
}

core::CompressedKind ConcatTextSource::KindOf(const MergedPiece& piece) {
  return SidecarSource::CompressedKindOf(piece.Kind);
}

int32_t ConcatTextSource::ReadBlock(std::span<std::byte> destination) {
  if (disposed_) throw ObjectDisposedError("Cannot access a disposed object: ConcatTextSource");
  size_t written = 0;
  while (written < destination.size()) {
    if (pending_newline_) {
      if (share_) share_(nullptr, kLineEnd);
      destination[written++] = kLf;
      ++emitted_;
      ++lines_;
      last_byte_ = kLf;
      pending_newline_ = false;
    } else if (current_ != nullptr) {
      if (!chunk_) {
        Chunk next;
        if (!current_->Next(next)) {
          CloseCurrent();
          continue;
        }
        lines_ += next.Lines;
        chunk_ = std::move(next);
        chunk_offset_ = 0;
        chunk_bytes_ = chunk_->Bytes();
        if (share_) {
          if (chunk_->Mapped) {
            shared_chunk_ = chunk_->Mapped;
          } else {
            // The buffer goes back to the cache once the scan lets go of it too.
            std::shared_ptr<ChunkCache> cache = buffers_;
            shared_chunk_ = std::shared_ptr<const PooledBuffer>(
                new PooledBuffer(std::move(chunk_->Buffer)), [cache](const PooledBuffer* buffer) {
                  cache->Give(std::move(*const_cast<PooledBuffer*>(buffer)));
                  delete buffer;
                });
          }
        }
      }
      const std::byte* from = chunk_bytes_ + chunk_offset_;
      const size_t n = std::min(destination.size() - written, static_cast<size_t>(chunk_->Length - chunk_offset_));
      std::memcpy(destination.data() + written, from, n);
      const std::span<const std::byte> copied(destination.data() + written, n);
      if (share_ && n > 0) share_(shared_chunk_, std::span(from, n));
      written += n;
      chunk_offset_ += static_cast<int32_t>(n);
      emitted_ += static_cast<int64_t>(n);
      piece_bytes_ += static_cast<int64_t>(n);
      if (n > 0) last_byte_ = copied.back();
      if (chunk_offset_ >= chunk_->Length) ReleaseChunk();
    } else if (!OpenNext()) {
      break;
    }
  }
  return static_cast<int32_t>(written);
}

bool ConcatTextSource::OpenNext() {
  if (finished_) return false;
  ++position_;
  if (position_ >= static_cast<int32_t>(pieces_.size())) {
    finished_ = true;
    return false;
  }
  while (started_ < static_cast<int32_t>(pieces_.size()) && started_ <= position_ + read_ahead_) {
    std::shared_ptr<Prefetch> prefetch = Prefetch::Create(pieces_[started_], *budget_, *buffers_, stop_all_);
    // Kept only once a reader will run it: disposing waits for every kept one.
    Start(prefetch);
    prefetches_[started_] = std::move(prefetch);
    ++started_;
  }
  {
    std::lock_guard lock(current_lock_);
    current_ = prefetches_[position_].get();
  }
  current_->MakeCurrent();
  piece_start_ = emitted_;
  piece_first_line_ = lines_;
  piece_bytes_ = 0;
  return true;
}

void ConcatTextSource::Start(const std::shared_ptr<Prefetch>& prefetch) {
  const size_t wanted = std::min<size_t>(pieces_.size(), static_cast<size_t>(read_ahead_) + 1);
  if (readers_.size() < wanted) {
    try {
      readers_.emplace_back([this] { ReadPieces(); });
    } catch (const std::system_error&) {
      // A thread the process cannot start: fewer readers only read less far
      // ahead, since they take the pieces in order. Without any, nothing
      // would read this piece.
      if (readers_.empty()) throw;
    }
  }
  {
    std::lock_guard lock(jobs_lock_);
    jobs_.push_back(prefetch);
  }
  jobs_changed_.notify_one();
}

void ConcatTextSource::ReadPieces() {
  for (;;) {
    std::shared_ptr<Prefetch> job;
    {
      std::unique_lock lock(jobs_lock_);
      jobs_changed_.wait(lock, [this] { return jobs_closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job->Run(decode_threads_, libraries_);
  }
}

void ConcatTextSource::CloseCurrent() {
  std::shared_ptr<Prefetch> closing;
  {
    std::lock_guard lock(current_lock_);
    closing = std::move(prefetches_[position_]);
    current_ = nullptr;
  }
  const MergedPiece& piece = pieces_[position_];
  closed_compressed_.fetch_add(piece.CompressedLength, std::memory_order_relaxed);
  std::exception_ptr failure = closing->Failure();
  // The bytes of a mapped file were handed out as they were met; a file cut
  // short meanwhile may have given zeros instead, and its text is refused.
  if (!failure && closing->Changed()) failure = std::make_exception_ptr(ChangedWhileRead(piece.Name));
  if (auto faulted = closing->Faulted()) mapped_faults_.emplace_back(static_cast<size_t>(position_), std::move(faulted));
  std::optional<SourceEncoding> encoding = closing->Encoding();
  // Its thread and buffers are let go before its failure travels on.
  closing->Dispose();
  closing.reset();
  if (failure) std::rethrow_exception(failure);
  SidecarSource record = MergedPiece::ToSource(piece, piece_start_, piece_bytes_, piece_first_line_);
  record.Encoding = std::move(encoding);
  sources_.push_back(std::move(record));
  if (position_ + 1 < static_cast<int32_t>(pieces_.size()) && piece_bytes_ > 0 && last_byte_ != kLf)
    pending_newline_ = true;
}

void ConcatTextSource::ReleaseChunk() {
  Chunk chunk = std::move(*chunk_);
  chunk_.reset();
  shared_chunk_.reset();
  if (chunk.Buffer) buffers_->Give(std::move(chunk.Buffer));
  if (chunk.Budgeted) budget_->Release();
  else current_->ReleaseWindow();
}

int64_t ConcatTextSource::CompressedPosition() const {
  std::lock_guard lock(current_lock_);
  return closed_compressed_.load(std::memory_order_relaxed) + (current_ ? current_->CompressedPosition() : 0);
}

std::optional<std::vector<SidecarSource>> ConcatTextSource::AllSources() const {
  if (sources_.empty()) return std::nullopt;
  return sources_;
}

InvalidDataError ConcatTextSource::ChangedWhileRead(const std::string& name) {
  return InvalidDataError("the file changed while it was read: " + name);
}

void ConcatTextSource::VerifyComplete(int64_t written, uint32_t, const SuffixCrc&) {
  // The pieces were judged when they closed; bytes handed on are judged
  // again now that their readers are done: a page lost in between read as
  // zeros.
  for (const auto& [index, faulted] : mapped_faults_)
    if (faulted->load(std::memory_order_acquire)) throw ChangedWhileRead(pieces_[index].Name);
  if (sources_.size() == pieces_.size()) {
    if (written == emitted_) return;
    throw InvalidDataError("merged length mismatch: wrote " + std::to_string(written) + ", read " +
                           std::to_string(emitted_));
  }
  throw InvalidDataError("could not read all files (" + std::to_string(sources_.size()) + "/" +
                         std::to_string(pieces_.size()) + ")");
}

void ConcatTextSource::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  stop_all_.store(true, std::memory_order_release);
  for (const std::shared_ptr<Prefetch>& p : prefetches_) {
    if (p) p->Wake();
  }
  if (chunk_) {
    chunk_->Buffer.Return();
    chunk_.reset();
  }
  shared_chunk_.reset();
  {
    std::lock_guard lock(current_lock_);
    current_ = nullptr;
  }
  for (std::shared_ptr<Prefetch>& p : prefetches_) {
    if (!p) continue;
    p->Dispose();
    p.reset();
  }
  {
    std::lock_guard lock(jobs_lock_);
    jobs_closed_ = true;
  }
  jobs_changed_.notify_all();
  for (std::jthread& reader : readers_) reader.join();
  readers_.clear();
  buffers_->Clear();
}

}  // namespace tarnik::qor
