/*
 * Turns one plain file into a block-compressed container and supplies steps for other container
 * writers. A reader stage pushes raw blocks into a BlockPipeline, and a writer stage takes them
 * with their frames in block order. WriteBlock stores a frame and keeps offsets, checksums, line
 * count and checkpoints in one PartialSidecar, from which WriteTablesFor makes the tables, tail
 * and header. Order matters: frames start behind the space left for the header, tables follow the
 * last frame, the header comes last and closes the writer, and metadata is appended before the
 * file gets its final name.
 */
#include "container/sidecar_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "container/block_pipeline.h"
#include "container/file_block_source.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/sidecar_source.h"
#include "container/format/tnkz_layout.h"
#include "container/text/utf32_guard.h"
#include "core/files/atomic_file.h"
#include "core/text/byte_source.h"
#include "core/text/newline_counter.h"
#include "core/text/thread_budget.h"
#include "core/text/utf32_rejected.h"
#include "runtime/buffer_pool.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/system_info.h"
#include "runtime/test_hold.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {

namespace {

// Size of the pieces CountLines counts at once. It bounds the stretch that memchr walks to find
// one checkpoint.
constexpr size_t kCountChunk = 4096;

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Bad text is not an error but falls back to the default. Outer white space and one leading plus
// are dropped, so " +131072 " gives 131,072, while "100000" is no power of two and gives 262,144.
int32_t SidecarBuilder::ParseNewBlockSize(const char* env) {
  if (!env) return kDefaultBlockSize;
  std::string_view text(env);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The largest accepted value has eight digits, so nine are enough and the sum below cannot
  // overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return kDefaultBlockSize;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultBlockSize;
    value = value * 10 + (c - '0');
  }
  // A power of two has a single bit set, so 65,536 & 65,535 is 0. Zero would pass that test too,
  // hence the check for a positive value.
  bool power_of_two = value > 0 && (value & (value - 1)) == 0;
  if (!power_of_two || value < 65'536 || value > 16'777'216) return kDefaultBlockSize;
  return static_cast<int32_t>(value);
}

size_t SidecarBuilder::QueueCapacity(size_t capacity, int32_t block_size) {
  // A block size below 1 also returns here, which keeps a zero divisor out of the next step.
  if (!MappingLimitBinds() || block_size < 1) return capacity;
  // A block in flight holds its text and its frame.
  const int64_t fits = AvailableMemoryBytes() / 64 / (2 * static_cast<int64_t>(block_size));
  // A negative result is raised to 0 before the cast, since as size_t it would become huge. The
  // upper bound is at least 2 because std::clamp needs its bounds in order. With blocks of 262,144
  // bytes and 256 MiB available, 4 MiB divided by 524,288 gives 8, so a capacity of 16 becomes 8.
  return std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(fits, 0)), 2, std::max<size_t>(capacity, 2));
}

int32_t SidecarBuilder::CompressWorkersFor(int32_t p) {
  if (p > 4) return p - 2;
  if (p < 2) return 1;
  return p;
}

int32_t SidecarBuilder::CompressWorkers() { return CompressWorkersFor(core::ThreadBudget::ProcessorCount()); }

int32_t SidecarBuilder::ResolveBlockSize(int32_t block_size) {
  // The reader refuses blocks above the largest size, so a build must not
  // make a container that could never be read.
  if (block_size < 1 || block_size > tnkz::kMaxBlockSize || block_size % 4 != 0)
    throw ArgumentOutOfRangeError("blockSize");
  return block_size;
}

void SidecarBuilder::CheckBlockLines(int32_t block_lines) {
  if (block_lines < 1) throw ArgumentOutOfRangeError("blockLines");
}

core::LineSeparator SidecarBuilder::SeparatorFromBom(std::span<const std::byte> head, int32_t bom_length,
                                                     core::NewlineStyle newline) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  core::CodePage code_page = core::CodePage::Utf8;
  // The mark's length picks the test: FF FE 00 00 begins with the UTF-16 mark FF FE, so only a
  // length of 4 leads to UTF-32. Other lengths, a head that is too short or bytes that do not
  // match leave UTF-8.
  if (bom_length == 2 && head.size() >= 2) {
    if (b(0) == 0xFF && b(1) == 0xFE) code_page = core::CodePage::Utf16Le;
    else if (b(0) == 0xFE && b(1) == 0xFF) code_page = core::CodePage::Utf16Be;
  } else if (bom_length == 4 && head.size() >= 4) {
    if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) code_page = core::CodePage::Utf32Le;
    else if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) code_page = core::CodePage::Utf32Be;
  }
  const core::TextEncoding& encoding =
      code_page == core::CodePage::Utf8 ? core::TextEncoding::Utf8() : core::TextEncoding::ForCodePage(code_page);
  return core::LineSeparator::For(encoding, newline);
}

// Counts in bulk and looks for exact positions only where a checkpoint falls. With block_lines 3
// and line_count 4, two more separators are needed; a chunk holding five is walked to its second
// one, the count becomes 6 and the offset behind it is stored. Counting resumes there with three
// needed, and the remaining three make 9 and a second checkpoint.
int64_t SidecarBuilder::CountLines(std::span<const std::byte> bytes, int64_t block_offset, int32_t bom_length,
                                   const core::LineSeparator& separator, int32_t block_lines, int64_t line_count,
                                   std::vector<int64_t>& checkpoints, bool& ends_with_separator) {
  // An empty block leaves ends_with_separator as the caller set it, so the answer of the block
  // before still holds.
  if (bytes.empty()) return line_count;
  if (separator.UnitSize != 1) {
    return CountLinesByLine(bytes, block_offset, bom_length, separator, block_lines, line_count, checkpoints,
                            ends_with_separator);
  }
  const uint8_t value = separator.Value;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t p = 0;
  while (p < n) {
    // Runs from 1 to block_lines: a count already on a multiple needs a full block_lines more, so
    // the same checkpoint is not stored twice.
    int64_t need = block_lines - line_count % block_lines;
    bool reached = false;
    while (p < n) {
      size_t chunk = std::min(kCountChunk, n - p);
      int64_t c = core::NewlineCounter::CountByte(bytes.subspan(p, chunk), value);
      if (c < need) {
        line_count += c;
        need -= c;
        p += chunk;
        continue;
      }
      // The need-th separator lies in this chunk: step to it.
      const uint8_t* at = data + p;
      const uint8_t* end = data + p + chunk;
      // memchr cannot return null here, because the chunk was counted to hold at least need
      // separators. Adding 1 moves behind the separator, where the next line and the next search
      // begin.
      for (int64_t k = 0; k < need; ++k) {
        at = static_cast<const uint8_t*>(std::memchr(at, value, static_cast<size_t>(end - at))) + 1;
      }
      line_count += need;
      p = static_cast<size_t>(at - data);
      reached = true;
      break;
    }
    // A block that runs out first stores nothing; its separators stay in line_count and shorten
    // the need of the next block. The stored offset may equal the end of this block.
    if (reached) checkpoints.push_back(block_offset + static_cast<int64_t>(p));
  }
  ends_with_separator = data[n - 1] == value;
  return line_count;
}

int64_t SidecarBuilder::CountLinesByLine(std::span<const std::byte> bytes, int64_t block_offset, int32_t bom_length,
                                         const core::LineSeparator& separator, int32_t block_lines,
                                         int64_t line_count, std::vector<int64_t>& checkpoints,
                                         bool& ends_with_separator) {
  if (bytes.empty()) return line_count;
  const int64_t unit = separator.UnitSize;
  // Position of the block's first byte within a code unit, with units counted from behind the
  // byte-order mark. The remainder can be negative when the mark is longer than block_offset,
  // hence the added unit: offset 0, mark 3 and unit 2 give -1, then 1.
  const int phase = static_cast<int>(((block_offset - bom_length) % unit + unit) % unit);
  const int64_t n = static_cast<int64_t>(bytes.size());
  bool any = false;
  int64_t position = 0;
  while ((position = separator.NextLineStart(bytes, position, phase)) >= 0) {
    any = true;
    ++line_count;
    // Overwritten at each separator, so the last one decides: true only if nothing follows it in
    // the block.
    ends_with_separator = position == n;
    if (line_count % block_lines == 0) checkpoints.push_back(block_offset + position);
  }
  // Without a separator the loop does not touch the flag, and the value of an earlier block would
  // be left standing.
  if (!any) ends_with_separator = false;
  return line_count;
}

void SidecarBuilder::WriteBlock(BufferedFileWriter& file, PartialSidecar& state, std::span<const std::byte> raw,
                                std::span<const std::byte> compressed) {
  const int32_t i = state.NextBlock;
  const size_t next = static_cast<size_t>(i) + 1;
  // Block i needs its own start at Offsets[i] before it can fill Offsets[i + 1]. A gap in either
  // table is refused before any byte of the frame is written.
  if (state.Offsets.size() < next || state.Checksums.size() < static_cast<size_t>(i)) {
    throw InvalidOperationError("tnkz block " + std::to_string(i) + " lies beyond the tables");
  }
  file.Write(compressed);
  int64_t end = state.Offsets[i] + static_cast<int64_t>(compressed.size());
  // Overwrites the entry if the table already reaches this far, else appends it. With a first
  // offset of 72 and a frame of 100 bytes, block 1 starts at 172.
  if (state.Offsets.size() > next) state.Offsets[next] = end;
  else state.Offsets.push_back(end);
  // The checksum covers the compressed frame, so it can be checked without decompressing.
  uint64_t sum = Xxh3(compressed);
  if (state.Checksums.size() > static_cast<size_t>(i)) state.Checksums[i] = sum;
  else state.Checksums.push_back(sum);
  // Starts from the state's flag because CountLines leaves it alone for an empty block; LastByte
  // is carried over in the same way.
  bool ends = state.EndsWithSeparator;
  // The index is widened before the multiplication: block 8,192 of 262,144 bytes already begins at
  // 2^31, beyond int32_t.
  int64_t lines = CountLines(raw, static_cast<int64_t>(i) * state.BlockSize, state.BomLength, state.Separator,
                             state.BlockLines, state.TotalLines, state.Checkpoints, ends);
  uint8_t last = raw.empty() ? state.LastByte : static_cast<uint8_t>(raw.back());
  state.Advance(lines, last, i + 1, ends);
}

// The file must stand right behind the last frame, since its position becomes the start of the
// offset table. With 3 blocks and position 1,000, four offsets take 32 bytes, the checksums begin
// at 1,032 and the tail at 1,056.
std::string SidecarBuilder::WriteTablesFor(BufferedFileWriter& file, const PartialSidecar& state) {
  const std::vector<int64_t>& offsets = state.Offsets;
  const std::vector<uint64_t>& checksums = state.Checksums;
  const std::vector<int64_t>& checkpoints = state.Checkpoints;
  const int64_t source_length = state.SourceLength;
  const int64_t mtime = state.Mtime;
  const int32_t block_size = state.BlockSize;
  const int32_t block_count = state.BlockCount;
  const int32_t bom_length = state.BomLength;
  const core::NewlineStyle newline = state.Newline;
  const int32_t block_lines = state.BlockLines;
  const int64_t total_lines = state.FinalLineCount();
  std::string tables;
  tables.reserve((offsets.size() + checksums.size()) * 8);
  const int64_t offsets_pos = file.Position();
  // One entry more than there are blocks: the last is the end of the final frame, so neighbouring
  // entries give a frame's size. at() throws if the state holds fewer entries than BlockCount asks
  // for.
  for (size_t i = 0; i <= static_cast<size_t>(block_count); ++i) le::Append<int64_t>(tables, offsets.at(i));
  const int64_t checksums_pos = offsets_pos + static_cast<int64_t>(tables.size());
  for (size_t i = 0; i < static_cast<size_t>(block_count); ++i) le::Append<uint64_t>(tables, checksums.at(i));
  const int64_t tail_pos = offsets_pos + static_cast<int64_t>(tables.size());
  file.Write(tables.data(), tables.size());

  std::string points;
  points.reserve(checkpoints.size() * 8);
  for (int64_t c : checkpoints) le::Append<int64_t>(points, c);
  // The fixed part of the tail takes 32 bytes and carries the number of checkpoints, which tells
  // where the list behind it ends. The hash covers the checkpoints alone.
  std::string tail;
  le::Append<int32_t>(tail, bom_length);
  le::Append<int32_t>(tail, static_cast<int32_t>(newline));
  le::Append<int32_t>(tail, block_lines);
  le::Append<int32_t>(tail, static_cast<int32_t>(checkpoints.size()));
  le::Append<int64_t>(tail, total_lines);
  le::Append<uint64_t>(tail, Xxh3(points));
  file.Write(tail.data(), tail.size());
  file.Write(points.data(), points.size());
  const int64_t end = file.Position();

  std::string header(tnkz::kHeaderSize, '\0');
  std::memcpy(header.data(), tnkz::kMagic, 4);
  char* h = header.data();
  le::Write<int32_t>(h + 4, tnkz::kVersion);
  le::Write<int64_t>(h + tnkz::kSourceLengthPos, source_length);
  le::Write<int64_t>(h + tnkz::kMtimePos, mtime);
  le::Write<int32_t>(h + tnkz::kBlockSizePos, block_size);
  le::Write<int32_t>(h + tnkz::kBlockCountPos, block_count);
  le::Write<int32_t>(h + 32, 1);
  le::Write<int32_t>(h + 36, 0);
  le::Write<int64_t>(h + tnkz::kOffsetsPosPos, offsets_pos);
  le::Write<int64_t>(h + tnkz::kChecksumsPosPos, checksums_pos);
  le::Write<int64_t>(h + tnkz::kTailPosPos, tail_pos);
  le::Write<int32_t>(h + tnkz::kHeaderSizePos, tnkz::kHeaderSize);
  // Bytes a resumed file held beyond the new tail (old metadata or sections)
  // must not survive: a reader would take them for this container's.
  file.SetLength(end);
  return header;
}

// Closes the writer too, so anything appended later has to go through another descriptor.
void SidecarBuilder::WriteHeader(BufferedFileWriter& file, const std::string& header) {
  file.Seek(0);
  file.Write(header.data(), header.size());
  file.Close();
}

void SidecarBuilder::WriteTailFor(BufferedFileWriter& file, const PartialSidecar& s) {
  WriteHeader(file, WriteTablesFor(file, s));
}

void SidecarBuilder::MoveIntoPlace(const std::string& temp_path, const std::string& container_path) {
  if (!core::AtomicFile::TryMove(temp_path, container_path, true)) {
    ThrowForErrno(errno, "cannot move the container into place", container_path);
  }
  TestHold::Reach("container-moved");
}

void SidecarBuilder::MoveIntoPlace(core::AtomicFile& file) {
  TestHold::Reach("container-complete");
  file.Commit("cannot move the container into place");
  TestHold::Reach("container-moved");
}

std::unique_ptr<BufferedFileWriter> SidecarBuilder::WriterOf(const core::AtomicFile& file) {
  // The duplicate refers to the same open file, so closing the writer leaves the AtomicFile's
  // descriptor usable for the metadata. Both share one file offset.
  const int fd = ::fcntl(file.Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) ThrowForErrno(errno, "cannot open for writing", file.Path());
  return std::make_unique<BufferedFileWriter>(PosixFile(fd), file.Path());
}

SidecarBuildResult SidecarBuilder::BuildAsync(const std::string& source_path, int32_t bom_length,
                                              core::NewlineStyle newline, int32_t block_lines,
                                              const std::optional<std::string>& out_path, int32_t block_size,
                                              const CancellationToken& cancellation,
                                              const core::TextEncoding* encoding, bool replace,
                                              const std::string& app_version) {
  block_size = ResolveBlockSize(block_size);
  CheckBlockLines(block_lines);
  const std::string container = out_path ? *out_path : source_path + ".tnkz";
  // Length and time come from the handle that is read, so the key always
  // describes the bytes in the container.
  FileBlockSource source(source_path);
  const int64_t length = source.Length();
  // A UTF-32 mark takes four bytes, so a shorter file cannot carry one. The refusal comes before
  // the temporary file is made.
  if (length > 3) {
    std::byte head[4096];
    int32_t n = source.ReadHead({head, static_cast<size_t>(std::min<int64_t>(length, sizeof head))});
    if (core::Utf32Rejected::IsUtf32Bom({head, static_cast<size_t>(n)})) throw Utf32Guard::Rejected(FileName(source_path));
  }
  const int64_t block_count = tnkz::BlockCountFor(length, block_size);
  // Block indexes are int32_t. A block size of 4 is allowed, and 8 GiB would then need 2^31
  // blocks, one more than fits.
  if (block_count > INT32_MAX) throw ArgumentOutOfRangeError("blockSize");

  PartialSidecar state = PartialSidecar::ForWholeFile(source_path, container, length, source.Key().Time, bom_length,
                                                      newline, core::LineSeparator{}, block_lines, block_size);
  // A new file that nobody could name beforehand, written only through its
  // own descriptor and claimed until it has its name, so a sweep of a later
  // run never takes it while this build lives, and always when it was
  // killed.
  const std::string temp = state.TempPath;
  core::AtomicFile::Options options = TemporaryOptions();
  options.Replace = replace;
  core::AtomicFile temporary = core::AtomicFile::CreateAt(container, temp, options);
  {
    std::unique_ptr<BufferedFileWriter> writer = WriterOf(temporary);
    BufferedFileWriter& file = *writer;
    file.Seek(tnkz::kHeaderSize);
    BlockPipeline pipeline(CompressWorkers(), QueueCapacity(kRawQueue, block_size),
                           QueueCapacity(kCompressedQueue, block_size));
    // A failure leaves the pipeline to its destructor, which stops it:
    // nothing may stay blocked on a full queue once the writer is gone.
    pipeline.Run(
        [&source, &cancellation, block_size, block_count](BlockPipeline& p) {
          const CancellationToken stop = p.StopToken();
          for (int64_t i = 0; i < block_count; ++i) {
            cancellation.ThrowIfCancelled();
            stop.ThrowIfCancelled();
            // Each block gets its own buffer, since the push hands it over and the writer stage
            // still reads the raw bytes to count lines.
            PooledBuffer buffer = BufferPool::Shared().Rent(static_cast<size_t>(block_size));
            int32_t n = source.ReadBlock(i, block_size, buffer.span());
            p.Push(RawBlock{std::move(buffer), static_cast<int32_t>(i), n}, cancellation);
          }
        },
        [&](CompressedBlock& block) {
          // Must come before WriteBlock, which counts lines with this separator. An encoding named
          // by the caller wins over the byte-order mark.
          if (block.index == 0) {
            state.Separator = encoding ? core::LineSeparator::For(*encoding, newline)
                                       : SeparatorFromBom(block.RawBytes(), bom_length, newline);
          }
          WriteBlock(file, state, block.RawBytes(), block.CompressedBytes());
        },
        cancellation);
    // The tables are written for block_count blocks, so a run that returned early must not get as
    // far as the tail.
    if (state.NextBlock < block_count) {
      throw InvalidOperationError("pipeline incomplete: " + std::to_string(state.NextBlock) + "/" +
                                  std::to_string(block_count) + " blocks");
    }
    WriteTailFor(file, state);
    // The last look at the caller's token: a cancellation after this point no longer stops the
    // build.
    cancellation.ThrowIfCancelled();
    // The metadata goes in before the container takes its name, so that no
    // container is ever seen (or left by a killed run) without it.
    SidecarMetadata::Create(SidecarSource::FromFile("plain", source_path), app_version)
        .WithExpandedLength(length, app_version)
        .AppendTo(temporary.Descriptor(), temp);
    MoveIntoPlace(temporary);
  }
  // The result of the unlink is ignored, so a source without a .tnkidx file is no error.
  source.Dispose();
  ::unlink((source_path + ".tnkidx").c_str());

  return SidecarBuildResult{length, state.FinalLineCount(), static_cast<int32_t>(state.Checkpoints.size()),
                            static_cast<int32_t>(block_count), state.Offsets.back()};
}

}  // namespace tarnik::qor
