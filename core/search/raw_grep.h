// Greps one byte source line by line in a single forward pass, in large
// blocks, handing every hit line to a sink. It is the first search of a
// file that has no container yet: the bytes it reads reach the container
// appender through the read observer, so one pass both answers the search
// and builds the container. It drives the line searcher on its read-along
// road (see line_searcher.h).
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
#include <type_traits>
#include <vector>

#include "core/search/line_searcher.h"
#include "core/search/prepared_search.h"
#include "core/search/search_options.h"
#include "core/text/byte_source.h"
#include "core/text/line_separator.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

class TextEncoding;

class RawGrep {
 public:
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

  // What one grep reads and looks for.
  struct Scan {
    IByteSource* Source = nullptr;
    int32_t Start = 0;  // the byte-order mark's length
    const TextEncoding* Encoding = nullptr;
    SearchOptions Options;
    bool Invert = false;
    // Receives the line checkpoints of what was read, when given.
    RawGrepIndexMarks* Marks = nullptr;
    ReadObserver Observer;
    // A prepared search to use instead of building one.
    std::shared_ptr<PreparedSearch> Shared;
  };

  struct Result {
    int64_t Hits = 0;        // lines emitted
    bool Truncated = false;  // the hit limit stopped the scan
    // Lines longer than kMatchBytes that the expression was asked to match
    // (past the clue): it saw their first kMatchBytes only.
    int64_t HeadOnlyLines = 0;
    bool operator==(const Result&) const = default;
  };

  // Greps the scan's source from its start to its end, every hit line to
  // `sink.Hit(const LineHit&)` (line numbers from 0 at the start, the whole
  // line however long). Raises the source's I/O errors, CancelledError and
  // PatternTimeoutError.
  template <typename Sink>
    requires(!std::is_same_v<std::remove_cv_t<Sink>, HitSink>)
  static Result RunAsync(const Scan& scan, Sink& sink, const CancellationToken& cancellation);
  // The same for a sink that cannot be a template.
  static Result RunAsync(const Scan& scan, const HitSink& sink, const CancellationToken& cancellation);

  // The read size from a configured text (ZK_BLOCK at start-up): a number,
  // optionally with K or M, clamped to 64 KiB .. 64 MiB; 4 MiB when unset or
  // unreadable. A search reads in blocks of its options' Settings.GrepBlock,
  // counts line numbers on the clue path unless Settings.CountLines is off
  // (ZK_NOCOUNT, for measurement only) and traces with Settings.Trace.
  static int32_t ParseBlockSize(const char* value) { return LineReads::ParseBlockSize(value); }

  // The expression sees at most this many bytes of a line, its head: a
  // match that lies further on is not found.
  static constexpr int32_t kMatchBytes = LineReads::kMatchBytes;

 private:
  // The searcher's description of a grep; starts the ZK_TRACE measurement
  // when it is on.
  static LineScan Describe(const Scan& scan, PreparedSearch& prepared, const CancellationToken& cancellation);
  static void PrintTrace(const LineSearchTrace& trace, const SearchPlan& plan, bool gave_up, bool literal,
                         const LineScan& line_scan);
};

template <typename Sink>
  requires(!std::is_same_v<std::remove_cv_t<Sink>, HitSink>)
RawGrep::Result RawGrep::RunAsync(const Scan& scan, Sink& sink, const CancellationToken& cancellation) {
  const std::shared_ptr<PreparedSearch> prepared =
      scan.Shared ? scan.Shared : std::make_shared<PreparedSearch>(scan.Options);
  const LineScan line_scan = Describe(scan, *prepared, cancellation);
  LineSearcher<Sink> searcher(line_scan, sink);
  const BlockRange whole{scan.Start, scan.Source->Length(), 0, -1};
  const LineSearchResult result = searcher.Run(std::span<const BlockRange>(&whole, 1));
  if (const LineSearchTrace* trace = searcher.Trace())
    PrintTrace(*trace, searcher.Plan(), searcher.GaveUp(), searcher.Literal(), line_scan);
  return Result{result.Hits, result.Stopped, result.HeadOnlyLines};
}

}  // namespace tarnik::core
