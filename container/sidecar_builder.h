// Builds containers and holds the machinery every container writer shares:
// the per-block step of the in-order writer (write the frame, extend the
// tables, count lines and collect checkpoints), the tail and header writer,
// block size and worker count rules, and the version text stored in
// metadata. BuildAsync builds the container of one plain file.
//
// A writer of its own (a build from a text source, the appender) combines a
// BlockPipeline, a BufferedFileWriter positioned at 72, a PartialSidecar as
// the writer state, WriteBlock for each block in order, and WriteTailFor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/buffered_file_writer.h"
#include "core/files/atomic_file.h"
#include "container/partial_sidecar.h"
#include "container/sidecar_build_result.h"
#include "core/text/encoding_detector.h"
#include "core/text/line_separator.h"
#include "core/text/text_encoding.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

class ISequentialTextSource;
namespace skeleton {
class BlockFeed;
}

class SidecarBuilder {
 public:
  static constexpr int32_t kDefaultBlockSize = 262'144;
  static constexpr size_t kRawQueue = 16;
  static constexpr size_t kCompressedQueue = 32;
  // A queue of `capacity` blocks of `block_size` bytes between the stages of
  // a writer: as it is, or under a binding limit on what the process may map
  // no more than a sixty-fourth of the room it leaves holds (at least 2).
  // How full the queues run is up to the timing of the threads, so deep
  // queues against the room would decide by timing whether a run fits.
  static size_t QueueCapacity(size_t capacity, int32_t block_size);

  // Block size of new containers from a configured text (ZKQ_BLOCK_SIZE at
  // start-up): a power of two from 65,536 to 16,777,216, else 262,144.
  static int32_t ParseNewBlockSize(const char* text);
  // The version text new metadata records when the caller names none.
  static constexpr const char* kUnsetVersion = "0.0.0";
  // Compress workers for p processors: p - 2 above 4, 1 below 2, else p.
  static int32_t CompressWorkers();
  static int32_t CompressWorkersFor(int32_t processors);

  // The size as it is. A size below 1, above
  // the reader's 16 MiB, or one that is not a multiple of 4 (it would split
  // UTF-16 line ends between blocks), raises ArgumentOutOfRangeError("blockSize").
  static int32_t ResolveBlockSize(int32_t block_size);
  // Below 1 raises ArgumentOutOfRangeError("blockLines").
  static void CheckBlockLines(int32_t block_lines);

  // The separator of a text known only by its first bytes: UTF-16 and UTF-32
  // marks give wide separators, anything else one byte; CR for Cr texts.
  static core::LineSeparator SeparatorFromBom(std::span<const std::byte> head, int32_t bom_length,
                                              core::NewlineStyle newline);

  // Counts the separators of one block at expanded offset `block_offset`,
  // carrying the count across blocks; appends the offset after every
  // (k x block_lines)-th separator to `checkpoints`. Returns the new count.
  static int64_t CountLines(std::span<const std::byte> bytes, int64_t block_offset, int32_t bom_length,
                            const core::LineSeparator& separator, int32_t block_lines, int64_t line_count,
                            std::vector<int64_t>& checkpoints, bool& ends_with_separator);
  // The branch for separators of 2 or 4 bytes.
  static int64_t CountLinesByLine(std::span<const std::byte> bytes, int64_t block_offset, int32_t bom_length,
                                  const core::LineSeparator& separator, int32_t block_lines, int64_t line_count,
                                  std::vector<int64_t>& checkpoints, bool& ends_with_separator);

  // The per-block step for block state.NextBlock: writes the frame at the
  // file's position, sets (or appends) its offset and checksum entries,
  // counts its lines with state.Separator and advances the state.
  static void WriteBlock(BufferedFileWriter& file, PartialSidecar& state, std::span<const std::byte> raw,
                         std::span<const std::byte> compressed);

  // Writes the offset table, the checksum table and the tail of the state
  // (with its final line count) at the file's position, then the header at
  // 0, cuts anything after the tail, and closes the file.
  static void WriteTailFor(BufferedFileWriter& file, const PartialSidecar& state);
  // The two halves of WriteTailFor, for a writer that puts something between
  // the tail and the header: the tables and the tail at the file's position
  // (anything after them cut), answering the header that belongs at 0; and
  // that header written, the file closed.
  static std::string WriteTablesFor(BufferedFileWriter& file, const PartialSidecar& state);
  static void WriteHeader(BufferedFileWriter& file, const std::string& header);

  // Renames a finished temporary file over the container path.
  static void MoveIntoPlace(const std::string& temp_path, const std::string& container_path);
  // Renames the finished container written through `file` over its target.
  static void MoveIntoPlace(core::AtomicFile& file);
  // How the temporary file of a container is made: it replaces the
  // container when moved into place, and is not synced first (a container
  // is a copy that can be made again, and a sync of gigabytes would cost
  // more than the build's own writing).
  static core::AtomicFile::Options TemporaryOptions() { return {.Replace = true, .Durable = false}; }
  // A writer of the temporary file, through a descriptor of its own.
  static std::unique_ptr<BufferedFileWriter> WriterOf(const core::AtomicFile& file);

  // Builds the container of a plain file (default path: source + ".tnkz")
  // under a temporary name, moves it into place and appends its metadata,
  // which records `app_version`.
  // A file found at the container path is replaced unless `replace` is off:
  // the move then refuses with core::TargetExistsError and leaves that file
  // alone. Raises the argument errors, the UTF-32 refusal, I/O errors of the
  // source or the container, and CancelledError; on failure no temporary
  // file stays and nothing at the container path has changed.
  static SidecarBuildResult BuildAsync(const std::string& source_path, int32_t bom_length,
                                       core::NewlineStyle newline, int32_t block_lines,
                                       const std::optional<std::string>& out_path, int32_t block_size,
                                       const CancellationToken& cancellation,
                                       const core::TextEncoding* encoding = nullptr, bool replace = true,
                                       const std::string& app_version = kUnsetVersion);

  // Queue capacities of a build from a text source: its raw blocks often go
  // on to a block feed and stay there for a while.
  static constexpr size_t kStreamRawQueue = 16;
  static constexpr size_t kStreamCompressedQueue = 16;

  // Builds a container at `out_path` from a sequential text source (the
  // caller keeps and disposes the source): every ReadBlock result becomes one
  // block, the source verifies itself at the end, and the metadata records
  // its source records, its extra data, `pattern` and `app_version`. With a feed, every
  // expanded block goes to it in order, and the feed is completed, or failed
  // when the build fails. `replace` as for BuildAsync. Raises the argument
  // errors, the UTF-32 refusal (before any file exists), the source's and
  // the writer's errors and CancelledError; on failure no temporary file
  // stays and nothing at `out_path` has changed. (In
  // sidecar_builder_stream.cpp.)
  static SidecarBuildResult BuildFromStreamAsync(ISequentialTextSource& source, const std::string& out_path,
                                                 int32_t block_lines, int32_t block_size,
                                                 const CancellationToken& cancellation,
                                                 const std::optional<std::string>& pattern = std::nullopt,
                                                 skeleton::BlockFeed* feed = nullptr, bool replace = true,
                                                 const std::string& app_version = kUnsetVersion);
  // The CRC-32 of the last n expanded bytes of the container at `path`, read
  // back through its block reader; InvalidDataError "tnkz could not be
  // reopened for verification" when it cannot be opened.
  static uint32_t SuffixCrcOfTnkz(const std::string& path, int64_t n);
};

}  // namespace tarnik::qor
