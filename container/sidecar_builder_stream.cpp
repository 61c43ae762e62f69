// The container build from a sequential text source: a member of
// SidecarBuilder kept apart from the plain build it shares the block
// pipeline, the per-block step and the tail writer with.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "container/block_feed.h"
#include "container/block_pipeline.h"
#include "container/compressed_byte_source.h"
#include "container/head_byte_source.h"
#include "container/partial_sidecar.h"
#include "container/text/sequential_text_source.h"
#include "container/sidecar_builder.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/text/utf32_guard.h"
#include "core/compression/crc32.h"
#include "core/files/atomic_file.h"
#include "core/text/encoding_detector.h"
#include "core/text/utf32_rejected.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor {

uint32_t SidecarBuilder::SuffixCrcOfTnkz(const std::string& path, int64_t n) {
  auto reader = CompressedByteSource::TryOpen(path);
  if (!reader) throw InvalidDataError("tnkz could not be reopened for verification");
  constexpr int64_t kPiece = 1'048'576;
  PooledBuffer buffer = BufferPool::Shared().Rent(static_cast<size_t>(kPiece));
  const int64_t length = reader->Length();
  int64_t position = std::max<int64_t>(length - n, 0);
  uint32_t crc = 0xFFFFFFFFu;
  while (position < length) {
    const size_t want = static_cast<size_t>(std::min(length - position, kPiece));
    const int32_t got = reader->Read(position, {buffer.data(), want});
    if (got <= 0) break;
    crc = core::Crc32::Update(crc, {buffer.data(), static_cast<size_t>(got)});
    position += got;
  }
  return ~crc;
}

namespace {

InvalidDataError ShortBlock(int32_t block, int32_t length, int32_t block_size) {
  return InvalidDataError("block sizes do not match: block " + std::to_string(block) + " of the text holds " +
                          std::to_string(length) + " bytes, fewer than the block size " +
                          std::to_string(block_size) + ", and is not the last");
}

SidecarBuildResult BuildFromStream(ISequentialTextSource& source, const std::string& out_path, int32_t block_lines,
                                   int32_t block_size, const CancellationToken& cancellation,
                                   const std::optional<std::string>& pattern, skeleton::BlockFeed* feed,
                                   bool replace, const std::string& app_version);

}  // namespace

SidecarBuildResult SidecarBuilder::BuildFromStreamAsync(ISequentialTextSource& source, const std::string& out_path,
                                                        int32_t block_lines, int32_t block_size,
                                                        const CancellationToken& cancellation,
                                                        const std::optional<std::string>& pattern,
                                                        skeleton::BlockFeed* feed, bool replace,
                                                        const std::string& app_version) {
  // Also for failures before the first block (arguments, the UTF-32
  // refusal, a source that cannot be read at all): a collector waiting on
  // the feed must learn that no block will come.
  ScopeGuard fail_feed([feed]() noexcept {
    if (feed) feed->Fail();
  });
  SidecarBuildResult result =
      BuildFromStream(source, out_path, block_lines, block_size, cancellation, pattern, feed, replace, app_version);
  fail_feed.Dismiss();
  return result;
}

namespace {

SidecarBuildResult BuildFromStream(ISequentialTextSource& source, const std::string& out_path, int32_t block_lines,
                                   int32_t block_size, const CancellationToken& cancellation,
                                   const std::optional<std::string>& pattern, skeleton::BlockFeed* feed,
                                   bool replace, const std::string& app_version) {
  using B = SidecarBuilder;
  block_size = B::ResolveBlockSize(block_size);
  B::CheckBlockLines(block_lines);

  // The first block is read before anything exists: it decides the
  // byte-order mark and newline style and the UTF-32 refusal.
  PooledBuffer first = BufferPool::Shared().Rent(static_cast<size_t>(block_size));
  const int32_t first_length = source.ReadBlock(first.span().first(static_cast<size_t>(block_size)));
  const std::span<const std::byte> head(first.data(), static_cast<size_t>(std::max(first_length, 0)));
  if (core::Utf32Rejected::IsUtf32Bom(head.first(std::min<size_t>(head.size(), 4096))))
    throw Utf32Guard::Rejected(std::filesystem::path(out_path).filename().string());
  HeadByteSource head_source(head);
  const int32_t bom_length = core::EncodingDetector::Detect(head_source, core::EncodingDetector::kEncodingSample).BomLength;
  const core::NewlineStyle newline =
      core::EncodingDetector::DetectNewline(head_source, core::EncodingDetector::kNewlineSample);

  PartialSidecar state;
  state.ContainerPath = out_path;
  state.Offsets = {tnkz::kHeaderSize};
  state.Checkpoints = {bom_length};
  state.BlockSize = block_size;
  state.BlockLines = block_lines;
  state.BomLength = bom_length;
  state.Newline = newline;

  int64_t expanded_total = 0;
  // A new file that nobody could name beforehand, written only through its
  // own descriptor and claimed until it has its name, so a sweep of a later
  // run never takes it while this build lives, and always when it was
  // killed.
  core::AtomicFile temporary;
  // Declared after the file, so that the collector learns of a failure
  // before the file goes.
  ScopeGuard fail_feed([feed]() noexcept {
    if (feed) feed->Fail();
  });
  {
    core::AtomicFile::Options options = B::TemporaryOptions();
    options.Prefix = out_path + ".tmp-";
    options.HexBytes = 4;
    options.Replace = replace;
    temporary = core::AtomicFile::Create(out_path, options);
    state.TempPath = temporary.Path();
    const std::string& temp = state.TempPath;
    std::unique_ptr<BufferedFileWriter> writer = B::WriterOf(temporary);
    BufferedFileWriter& file = *writer;
    file.Seek(tnkz::kHeaderSize);
    uint32_t crc = 0xFFFFFFFFu;
    {
      BlockPipeline pipeline(B::CompressWorkers(), B::QueueCapacity(B::kStreamRawQueue, block_size),
                             B::QueueCapacity(B::kStreamCompressedQueue, block_size));
      // Asked once, at the first block, while the reader may already be
      // reading on its thread.
      std::optional<bool> needs_crc;
      // On a failure the collector learns first that no more blocks will
      // come; then the pipeline's destructor stops it, so that nothing stays
      // blocked on a full queue once the writer is gone.
      ScopeGuard fail_feed_first([feed]() noexcept {
        if (feed) feed->Fail();
      });
      pipeline.Run(
          [&source, &cancellation, &first, first_length, block_size](BlockPipeline& p) {
            if (first_length < 1) {
              first.Return();  // the text is empty
              return;
            }
            const CancellationToken stop = p.StopToken();
            p.Push(RawBlock{std::move(first), 0, first_length}, cancellation);
            int32_t previous = first_length;
            for (int32_t i = 1;; ++i) {
              cancellation.ThrowIfCancelled();
              stop.ThrowIfCancelled();
              PooledBuffer buffer = BufferPool::Shared().Rent(static_cast<size_t>(block_size));
              const int32_t n = source.ReadBlock(buffer.span().first(static_cast<size_t>(block_size)));
              if (n < 1) return;
              // Readers find block i at i x BlockSize: a short block anywhere
              // but at the end would shift every later byte.
              if (previous != block_size) throw ShortBlock(i - 1, previous, block_size);
              previous = n;
              p.Push(RawBlock{std::move(buffer), i, n}, cancellation);
            }
          },
          [&](CompressedBlock& block) {
            if (!needs_crc) needs_crc = source.NeedsWholeCrc();
            if (block.index == 0) state.Separator = B::SeparatorFromBom(block.RawBytes(), bom_length, newline);
            if (*needs_crc) crc = core::Crc32::Update(crc, block.RawBytes());
            B::WriteBlock(file, state, block.RawBytes(), block.CompressedBytes());
            expanded_total += block.raw_length;
            if (feed) feed->Add(std::move(block.raw), block.raw_length);
          },
          cancellation);
      fail_feed_first.Dismiss();
    }
    if (feed) feed->Complete();

    state.SourceLength = expanded_total;
    state.BlockCount = state.NextBlock;
    const int64_t line_count = state.FinalLineCount();
    B::WriteTailFor(file, state);

    source.VerifyComplete(expanded_total, ~crc, [&temp](int64_t n) { return B::SuffixCrcOfTnkz(temp, n); });

    std::vector<SidecarSource> records;
    if (auto all = source.AllSources(); all && !all->empty()) {
      records = std::move(*all);
    } else {
      SidecarSource one = source.Source();
      one.ExpandedLength = expanded_total;
      one.LogicalOffset = 0;
      one.LogicalLength = expanded_total;
      records.push_back(std::move(one));
    }
    SidecarMetadata::Create(records, app_version, "TarnikQor", pattern)
        .WithPbf(source.ExtraMetadata())
        .AppendTo(temporary.Descriptor(), temp);
    B::MoveIntoPlace(temporary);
    fail_feed.Dismiss();
    return SidecarBuildResult{expanded_total, line_count, static_cast<int32_t>(state.Checkpoints.size()),
                              state.BlockCount, state.Offsets.back()};
  }
}

}  // namespace

}  // namespace tarnik::qor
