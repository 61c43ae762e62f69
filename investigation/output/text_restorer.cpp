// Cat and restore: the container's text written back whole, as UTF-8 or in
// the form its source had.
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "container/compressed_byte_source.h"
#include "container/text/utf8_transcoder.h"
#include "core/text/newline_counter.h"
#include "investigation/ordered_pipeline.h"
#include "investigation/piece_decoder.h"
#include "investigation/output/text_restorer.h"
#include "runtime/system_info.h"

namespace tarnik::qor::investigation {
namespace {

constexpr size_t kCatRead = 1'048'576;
constexpr int kCopyThreads = 4;

bool IsContinuation(std::byte b) { return (static_cast<uint8_t>(b) & 0xC0) == 0x80; }

// Fills destination from the reader at `offset`; a read that returns nothing
// before it is full means the container's text is shorter than its records.
// A container decodes the blocks the destination takes whole straight into it.
void ReadFully(core::IByteSource& reader, int64_t offset, std::span<std::byte> destination, int64_t end) {
  auto* container = dynamic_cast<CompressedByteSource*>(&reader);
  const int64_t horizon = offset + static_cast<int64_t>(destination.size());
  size_t have = 0;
  while (have < destination.size()) {
    const int64_t at = offset + static_cast<int64_t>(have);
    const int32_t n = container ? container->ScanRead(at, destination.subspan(have), horizon)
                                : reader.Read(at, destination.subspan(have));
    if (n <= 0) {
      throw InvalidDataError("tnkz ended early at " + std::to_string(at) + "/" + std::to_string(end));
    }
    have += static_cast<size_t>(n);
  }
}

}  // namespace

void TextRestorer::CatAsync(core::DocumentSession& session, core::OutputStream& stream,
                            const CancellationToken& cancel) {
  core::IByteSource& source = session.Source();
  const core::TextEncoding& encoding = session.Document().Encoding();
  const bool utf8 = encoding.CodePage() == core::CodePage::Utf8;
  const int64_t length = source.Length();
  int64_t position = session.Document().BomLength();
  PooledBuffer buffer = BufferPool::Shared().Rent(kCatRead);
  std::optional<PieceDecoder> decoder;
  if (!utf8) decoder.emplace(encoding);
  while (position < length) {
    cancel.ThrowIfCancelled();
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCatRead), length - position));
    const int32_t n = source.Read(position, buffer.span().first(want));
    if (n <= 0) break;
    position += n;
    const std::span<const std::byte> bytes = buffer.span().first(static_cast<size_t>(n));
    if (utf8) {
      stream.Write(bytes);
    } else {
      stream.Write(decoder->Push(bytes, position >= length));
    }
  }
  if (decoder) stream.Write(decoder->Push({}, true));
}

int64_t TextRestorer::RestoreAsync(core::IByteSource& reader, int64_t start, int64_t length,
                                   const std::optional<SourceEncoding>& source_encoding, core::OutputStream& stream,
                                   const CancellationToken& cancel) {
  const core::TextEncoding* target = source_encoding ? Utf8Transcoder::EncodingOf(source_encoding->Name) : nullptr;
  const NewlineFold mode = source_encoding && source_encoding->Newline
                               ? NewlineFolding::FromName(std::string_view(*source_encoding->Newline))
                               : NewlineFold::None;
  const bool source_is_utf8 = source_encoding && source_encoding->Name == "utf-8";
  int64_t written = 0;
  if (source_encoding && target != nullptr) {
    const std::string bom = Utf8Transcoder::BomOf(source_encoding->Name, source_encoding->Bom);
    stream.Write(bom);
    written += static_cast<int64_t>(bom.size());
  }
  const int64_t end = start + length;
  int64_t next = start;
  struct Work {
    int64_t from = 0;
    int64_t to = 0;
    RestoredChunk chunk;
  };
  const int live = std::max(2, ProcessorCount());
  // As many chunks as processors may wait converted, but chunks copied
  // without transcoding are read by a few threads: the writer takes about as
  // long to put a chunk into the page cache as one thread takes to decode
  // one, and the idle workers of a larger arena spin on sched_yield the
  // whole time, which cost seconds of system time per GiB and slowed the
  // writer itself. Transcoding is slow enough to use every processor.
  const bool transcode = target != nullptr && !source_is_utf8;
  // No wider than the processors planned for: under a limit on threads the
  // pool has fewer workers than two, and a wider arena only asks for them.
  tbb::task_arena arena(std::min(transcode ? live : std::min(live, kCopyThreads), std::max(1, ProcessorCount())));
  arena.execute([&] {
    RunInOrder<Work>(
        static_cast<size_t>(live),
        [&]() -> std::unique_ptr<Work> {
          if (next >= end) return nullptr;
          cancel.ThrowIfCancelled();
          auto work = std::make_unique<Work>();
          work->from = next;
          work->to = std::min(end, next + kRestoreChunk);
          next = work->to;
          return work;
        },
        [&](Work& work) {
          cancel.ThrowIfCancelled();
          work.chunk = RestoreChunk(reader, work.from, work.to, start, end, target, mode, source_is_utf8);
        },
        [&](Work& work) {
          cancel.ThrowIfCancelled();
          stream.Write(work.chunk.Bytes());
          written += static_cast<int64_t>(work.chunk.Length);
        });
  });
  return written;
}

TextRestorer::RestoredChunk TextRestorer::RestoreChunk(core::IByteSource& reader, int64_t from, int64_t to,
                                                       int64_t start, int64_t end, const core::TextEncoding* encoding,
                                                       NewlineFold newline_mode, bool source_is_utf8) {
  const bool transcode = encoding != nullptr && !source_is_utf8;
  // A transcoded chunk reads up to three bytes more, to finish a character
  // that its end cuts.
  const int64_t read_to = transcode ? std::min(to + 3, end) : to;
  const size_t got = static_cast<size_t>(read_to - from);
  RestoredChunk raw;
  raw.Buffer = BufferPool::Shared().Rent(std::max<size_t>(got, 1));
  raw.Length = got;
  ReadFully(reader, from, raw.Buffer.span().first(got), end);
  const std::span<const std::byte> bytes = raw.Bytes();

  if (!transcode) {
    if (newline_mode == NewlineFold::None) return raw;
    const size_t extra = newline_mode == NewlineFold::CrLf ? static_cast<size_t>(core::NewlineCounter::Count(bytes)) : 0;
    RestoredChunk out;
    out.Buffer = BufferPool::Shared().Rent(std::max<size_t>(got + extra, 1));
    out.Length = NewlineFolding::UnfoldBytes(bytes, out.Buffer.span().first(got + extra), newline_mode);
    return out;
  }

  // A character begun in the previous chunk is finished there; one that
  // starts before `to` is finished here.
  size_t first = 0;
  if (from != start) {
    while (first < bytes.size() && IsContinuation(bytes[first])) ++first;
  }
  size_t last = bytes.size();
  if (to != end) {
    last = static_cast<size_t>(to - from);
    while (last < bytes.size() && IsContinuation(bytes[last])) ++last;
  }
  RestoredChunk out;
  if (first >= last) {
    out.Buffer = BufferPool::Shared().Rent(1);
    return out;
  }
  std::span<const std::byte> text = bytes.subspan(first, last - first);
  RestoredChunk unfolded;
  if (newline_mode != NewlineFold::None) {
    const size_t extra = newline_mode == NewlineFold::CrLf ? static_cast<size_t>(core::NewlineCounter::Count(text)) : 0;
    unfolded.Buffer = BufferPool::Shared().Rent(text.size() + extra);
    unfolded.Length = NewlineFolding::UnfoldBytes(text, unfolded.Buffer.span().first(text.size() + extra), newline_mode);
    text = unfolded.Bytes();
  }
  const std::string encoded =
      encoding->Encode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  out.Buffer = BufferPool::Shared().Rent(std::max<size_t>(encoded.size(), 1));
  std::memcpy(out.Buffer.data(), encoded.data(), encoded.size());
  out.Length = encoded.size();
  return out;
}

}  // namespace tarnik::qor::investigation
