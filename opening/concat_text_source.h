// Many merged pieces read as one forward-only stream of UTF-8 text, so that a
// container can be built from them as if they were one file. Each piece is
// read ahead by a prefetcher of its own under one memory budget, decoded,
// converted or transcoded as it needs, checked (CRC-32 of ZIP members and
// gzip data), and followed by a line end where it lacks one; a source record
// per piece tells where its text lies in the merged text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "container/text/sequential_text_source.h"
#include "core/compression/compressed_formats.h"
#include "opening/merged_piece.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::qor {

class PermitCounter;
class ChunkCache;

class ConcatTextSource final : public ISequentialTextSource {
 public:
  // One read of a piece, handed from its prefetcher to the reading thread.
  struct Chunk {
    PooledBuffer Buffer;
    int32_t Length = 0;
    // Holds a permit of the shared budget; else one of its prefetcher's window.
    bool Budgeted = false;
    // Its line ends, counted on the reading thread.
    int64_t Lines = 0;
    // A chunk of a plain file's map has no buffer: its bytes are a view
    // that `Mapped` keeps valid.
    std::shared_ptr<const void> Mapped;
    const std::byte* View = nullptr;

    const std::byte* Bytes() const { return Mapped ? View : Buffer.data(); }
  };
  class Piece;
  class Prefetch;

  static constexpr int32_t kChunkBytes = 1'048'576;
  // Plain files this large are read through maps of them; smaller ones with
  // read() into the source's reused chunk buffers.
  static constexpr int64_t kMapMinBytes = 4'194'304;
  // Chunks a piece may have in flight once it is being consumed.
  static constexpr int32_t kWindow = 8;
  static constexpr int64_t kMinBudget = 0x4000000;
  static constexpr int64_t kMaxBudget = 0x40000000;

  // `threads` <= 0: the decoders' default thread count; `memory_budget`
  // <= 0: DefaultBudget(). An empty list raises ArgumentError "no files"
  // naming "pieces".
  ConcatTextSource(std::vector<MergedPiece> pieces, int32_t threads = 0, int64_t memory_budget = 0,
                   const core::CodecLibraries& libraries = {});
  ~ConcatTextSource() override;
  ConcatTextSource(const ConcatTextSource&) = delete;
  ConcatTextSource& operator=(const ConcatTextSource&) = delete;

  // One eighth of the memory the process may use, within 64 MiB .. 1 GiB
  // (from 1 MiB under a binding limit on what the process may map).
  static int64_t DefaultBudget();
  // Up to buffer.size() bytes of a piece's decoded (not transcoded) text from
  // its start, read on the calling thread; the piece is closed again.
  static int32_t ReadHead(const MergedPiece& piece, std::span<std::byte> buffer,
                          const core::CodecLibraries& libraries = {});
  // The compression kind of a compressed piece kind; None for every other.
  static core::CompressedKind KindOf(const MergedPiece& piece);

  // What ReadBlock hands out, handed on without a copy: `owner` (null for
  // bytes that live as long as the program) keeps `bytes` valid.
  using Share = std::function<void(std::shared_ptr<const void> owner, std::span<const std::byte> bytes)>;
  // From now on every byte ReadBlock writes also goes to `share`, in order,
  // before ReadBlock returns. Set it before the first read.
  void ShareOutput(Share share) { share_ = std::move(share); }

  // Only one thread reads.
  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override;
  int64_t CompressedLength() const override { return compressed_length_; }
  SidecarSource Source() const override { return source_; }
  // Records of the pieces read to their end; nothing while there are none.
  std::optional<std::vector<SidecarSource>> AllSources() const override;
  bool NeedsWholeCrc() const override { return false; }
  // Raises InvalidDataError when not every piece was read, when the
  // builder wrote another length than was handed out, or when a mapped file
  // was cut short before the bytes handed on through ShareOutput were read:
  // call it once every reader of those bytes has let go of them.
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override;
  // Stops every prefetcher and waits for them; returns every buffer.
  void Dispose() override;

  // Bytes handed out so far and line ends of the chunks taken so far
  // (inserted line ends included).
  int64_t Emitted() const { return emitted_; }
  int64_t Lines() const { return lines_; }

 private:
  // "the file changed while it was read: " + name.
  static InvalidDataError ChangedWhileRead(const std::string& name);
  bool OpenNext();
  void CloseCurrent();
  void ReleaseChunk();
  // Hands a prefetcher to the reading threads, starting them on first use.
  void Start(const std::shared_ptr<Prefetch>& prefetch);
  void ReadPieces();

  std::vector<MergedPiece> pieces_;
  std::vector<SidecarSource> sources_;
  // The fault flags of the mapped pieces already closed, by piece: bytes
  // handed on may still be read after the piece was closed.
  std::vector<std::pair<size_t, std::shared_ptr<const std::atomic<bool>>>> mapped_faults_;
  std::vector<std::shared_ptr<Prefetch>> prefetches_;
  // The reading threads: one per prefetcher that may run at once, so a
  // started prefetcher never waits for a thread, and none is made per piece.
  std::vector<std::jthread> readers_;
  std::mutex jobs_lock_;
  std::condition_variable jobs_changed_;
  std::deque<std::shared_ptr<Prefetch>> jobs_;
  bool jobs_closed_ = false;
  std::unique_ptr<PermitCounter> budget_;
  // Shared with the chunks handed on by ShareOutput, which give their
  // buffers back when the last of their bytes is let go.
  std::shared_ptr<ChunkCache> buffers_;
  Share share_;
  std::atomic<bool> stop_all_{false};
  SidecarSource source_;
  int64_t compressed_length_ = 0;
  int32_t read_ahead_ = 0;
  int32_t decode_threads_ = 1;
  core::CodecLibraries libraries_;
  int32_t started_ = 0;
  int32_t position_ = -1;
  // Guards current_ against CompressedPosition asked from another thread.
  mutable std::mutex current_lock_;
  Prefetch* current_ = nullptr;
  std::optional<Chunk> chunk_;
  // Keeps the bytes of chunk_ valid while they are shared: its buffer, or
  // the map it is a view of.
  std::shared_ptr<const void> shared_chunk_;
  const std::byte* chunk_bytes_ = nullptr;
  int32_t chunk_offset_ = 0;
  int64_t emitted_ = 0;
  int64_t lines_ = 0;
  std::atomic<int64_t> closed_compressed_{0};
  int64_t piece_start_ = 0;
  int64_t piece_first_line_ = 0;
  int64_t piece_bytes_ = 0;
  std::byte last_byte_{0};
  bool pending_newline_ = false;
  bool finished_ = false;
  bool disposed_ = false;
};

}  // namespace tarnik::qor
