// Greps one byte source line by line in a single forward pass, in large
// blocks, handing every hit line to a callback. It is the first search of a
// file that has no container yet: the bytes it reads reach the container
// appender through the read observer, so one pass both answers the search
// and builds the container.
//
// Lines end with LF (a CR before it is not part of the line). Single-byte
// encodings and UTF-8 are scanned on raw bytes with the plan's literal or
// clue; UTF-16 and UTF-32 texts are split at their own LF units and every
// line is decoded and matched by the expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/text/byte_source.h"
#include "core/text/line_separator.h"
#include "core/search/search_options.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

class PreparedSearch;
class TextEncoding;

// Line checkpoints of the text the grep reads, gathered in the same pass:
// the caller gets a line index without a second scan.
struct RawGrepIndexMarks {
  int32_t BlockLines = 256;
  // [0] is the start offset; then the offset just after every BlockLines-th
  // line end (the start of lines BlockLines, 2 x BlockLines, ...).
  std::vector<int64_t> Checkpoints;
  int64_t Separators = 0;          // line ends counted
  bool EndsWithSeparator = false;  // the last byte read ends a line
  int64_t BytesCovered = 0;        // the marks describe [start, start + BytesCovered)
};

class RawGrep {
 public:
  // (line number from 0 at the start offset, offset of the line's first
  // byte, the line without its line end and without a CR before it). The
  // bytes are valid only during the call.
  using LineSink = std::function<void(int64_t line_number, int64_t line_start, std::span<const std::byte> line)>;

  // (offset, bytes) of every stretch the grep reads while advancing, in
  // increasing offset order and one call at a time. Contract for consumers:
  //  - no byte between the start offset and the point where the grep stops
  //    is left out;
  //  - stretches may OVERLAP: after a line longer than a block, the bytes
  //    that the long-line reader read past the line's end are reported
  //    again when the main loop reads them. A consumer must skip what it
  //    has already taken (compare the offset with its own position);
  //  - the re-reading of a long line to emit it is not reported;
  //  - a hit limit stops the reading too: a caller that needs every byte
  //    (a container build) runs without one.
  using ReadObserver = std::function<void(int64_t offset, std::span<const std::byte> bytes)>;

  struct Result {
    int64_t Hits = 0;        // lines emitted
    bool Truncated = false;  // the hit limit stopped the scan
    // Lines longer than kMatchBytes that the expression was asked to match
    // (past the clue): it saw their first kMatchBytes only.
    int64_t HeadOnlyLines = 0;
    bool operator==(const Result&) const = default;
  };

  // Greps `source` from `start` (the byte-order mark's length) to its end.
  // `marks`, when given, receives the line checkpoints of what was read;
  // `shared` is a prepared search to use instead of building one. Raises the
  // source's I/O errors, CancelledError and PatternTimeoutError.
  static Result RunAsync(IByteSource& source, int32_t start, const TextEncoding& encoding,
                         const SearchOptions& options, bool invert, const LineSink& sink,
                         const CancellationToken& cancellation, RawGrepIndexMarks* marks = nullptr,
                         const ReadObserver& observer = {}, std::shared_ptr<PreparedSearch> shared = nullptr);

  // Reads on from `from` in 64 KiB pieces (each reported to the observer)
  // and returns the offset of the first separator unit at or after it, or
  // where reading stopped.
  static int64_t LineEndAsync(IByteSource& source, int64_t from, int64_t end, const CancellationToken& cancellation,
                              const ReadObserver& observer, const LineSeparator& separator = {});
  // Reads [line_start, line_end) whole, drops a final CR and hands it to the sink.
  static void EmitLongLineAsync(IByteSource& source, int64_t line_start, int64_t line_end, int64_t line_number,
                                const LineSink& sink, const CancellationToken& cancellation,
                                const LineSeparator& separator = {});

  // The read size from a configured text (ZK_BLOCK at start-up): a number,
  // optionally with K or M, clamped to 64 KiB .. 64 MiB; 4 MiB when unset or
  // unreadable. A search reads in blocks of its options' Settings.GrepBlock.
  static int32_t ParseBlockSize(const char* value);

  // The expression sees at most this many bytes of a line, its head: a
  // match that lies further on is not found.
  static constexpr int32_t kMatchBytes = 65'536;
};

}  // namespace tarnik::core
