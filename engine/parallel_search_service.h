// The engine that searches one large byte source on every core: the text is
// cut into shards at line starts, each shard's lines are matched on raw bytes
// where a literal allows and through the expression where it must, blocks of
// a container that cannot match are skipped by their marks and line shapes,
// and the hits come back in file order, collected or streamed to an output
// while the scan runs. Calls are synchronous and fan out on oneTBB (collecting
// scans) or on dedicated threads (streaming); every one honours its token.
//
// Sources are split by concern: parallel_search_scan.cpp (sharding and
// merging), parallel_search_ranges.cpp (captured texts tested without a scan),
// parallel_search_stream.cpp (ordered streaming), parallel_search_words.cpp
// (several plain words in one read); which blocks can be skipped is
// block_skipping.h's. Every scan runs the one line searcher of core/search
// through the sinks and shard search of range_search.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "container/format/block_marks.h"
#include "core/search/line_searcher.h"
#include "core/search/search_options.h"
#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "core/text/line_separator.h"
#include "engine/hit_writer.h"
#include "engine/scan_hits.h"
#include "engine/skeleton_plan.h"
#include "runtime/cancellation.h"

namespace tarnik::core {
class PreparedSearch;
class TextEncoding;
}  // namespace tarnik::core

namespace tarnik::qor {

class CompressedByteSource;

using core::BlockRange;

// The number of the line that holds a byte offset. Called once per shard or
// chunk, one call at a time (the engine serialises them: a document's line
// lookup is not made for concurrent callers).
using LineOf = std::function<int64_t(int64_t offset)>;
// True for line numbers whose hits a streaming search leaves out.
using LineSkip = std::function<bool(int64_t line)>;

// Where one shard of a whole-text scan lies before its cuts move to line
// starts: the text's start and end, and the shard's nominal cuts.
struct ShardCut {
  int64_t Base = 0;
  int64_t Length = 0;
  int64_t NominalStart = 0;
  int64_t NominalEnd = 0;
  bool First = false;
  bool Last = false;
};

// One whole-text scan: the text of `Source` from `Start` (after a byte-order
// mark) to its end, searched as `Options` say on `Shards` shards (the workers
// of a stream; 1 when only the first hits in file order matter), the first
// line of each shard or chunk numbered by `Lines`. `Invert` reports the lines
// that do not match; hits on lines `Skip` names are left out, and a hit limit
// counts only the others.
struct ScanRequest {
  core::IByteSource& Source;
  int32_t Start = 0;
  const core::TextEncoding& Encoding;
  core::SearchOptions Options = {};
  int32_t Shards = 1;
  LineOf Lines = {};
  CancellationToken Cancel = {};
  bool Invert = false;
  LineSkip Skip = {};
};

// What a streaming scan wrote: its hits, and the lines longer than 64 KiB
// that the expression tested on their first 64 KiB only.
struct StreamOutcome {
  int64_t Hits = 0;
  int64_t HeadOnlyLines = 0;
};

class ParallelSearchService {
 public:
  // ---- Collecting scans (parallel_search_scan.cpp) ----

  // The request's hits, collected; texts are kept while `text_budget` bytes
  // last. `Lines` is required. Raises ArgumentOutOfRangeError("shardCount"),
  // the source's errors, RegexParseError and CancelledError; no partial
  // result.
  static ScanHits ScanAsync(const ScanRequest& request, int64_t text_budget = 0);

  // The whole text as ScanAsync searches it, block skipping included, but
  // every hit line goes to its shard's sink instead of being collected: shard
  // i (below the request's `Shards`; `sink_of(i)` gives its sink) receives its
  // hits in file order on one thread, and the shards cover the text in shard
  // order. For callers that need each hit once and keep little of it. The
  // options' hit limit is not applied. Returns the
  // lines longer than 64 KiB that the expression tested on their first 64 KiB
  // only. Raises as ScanAsync does.
  static int64_t ScanEachAsync(const ScanRequest& request, const std::function<HitSink(int32_t shard)>& sink_of);

  // The caller's ranges (ascending; empty ones ignored), split into up to
  // `shard_count` contiguous groups; a hit reported by two overlapping ranges
  // counts once. Never inverts. Raises InvalidOperationError "ranges must be
  // ascending" when a range starts before hits already merged.
  static ScanHits ScanRangesAsync(core::IByteSource& source, std::span<const BlockRange> ranges,
                                  const core::TextEncoding& encoding, const core::SearchOptions& options,
                                  int32_t shard_count, int64_t text_budget, const CancellationToken& cancel);

  // For each word, the hits ScanAsync of that word alone finds (a literal,
  // case-sensitive, no hit limit, no texts), from one read of the text that
  // serves all words (parallel_search_words.cpp). Nothing when the words are
  // better searched one by one: a text whose lines do not end in a one-byte
  // LF, a word the line loop would not look for as plain bytes, or words
  // that separate scans would serve with one whole read or less (a single
  // word, or words whose block marks leave little to read). The words are
  // searched as `settings` say. Raises as ScanAsync does.
  static std::optional<std::vector<ScanHits>> ScanWordsAsync(core::IByteSource& source, int32_t start,
                                                             const core::TextEncoding& encoding,
                                                             std::span<const std::string> words, int32_t shard_count,
                                                             const LineOf& line_of, const CancellationToken& cancel,
                                                             const core::SearchSettings& settings = {});

  // The plain sharded search that times a scan: only the number of hits.
  static core::SearchOutcome Search(core::IByteSource& source, int32_t start, const core::TextEncoding& encoding,
                                    const core::SearchOptions& options, int32_t shard_count, bool invert,
                                    const CancellationToken& cancel);

  // Building blocks of the scans.

  // The line separator of a source: its encoding's unit, CR for a text whose
  // first 65,536 bytes show only CR line ends, else LF.
  static core::LineSeparator SeparatorOf(core::IByteSource& source, const core::TextEncoding& encoding);

  // The first line start after a separator that begins at or after `cut`,
  // reading from `from` (aligned to the unit grid counted from `base`) with
  // `buffer`; `limit` when there is none.
  static int64_t FindBoundaryAsync(core::IByteSource& source, std::span<std::byte> buffer, int64_t base,
                                   int64_t from, int64_t cut, int64_t limit, const core::LineSeparator& separator,
                                   const CancellationToken& cancel);

  // The line searcher's description of an engine scan: the later road, hit
  // lines numbered; the caller sets the limit, the skip and whether lines
  // are numbered when it differs.
  static core::LineScan Describe(core::IByteSource& source, const core::TextEncoding& encoding,
                                 core::PreparedSearch& prepared, const core::LineSeparator& separator, bool invert,
                                 const CancellationToken& cancel);
  // The same for a whole-text scan's request, its skip included.
  static core::LineScan Describe(const ScanRequest& request, core::PreparedSearch& prepared,
                                 const core::LineSeparator& separator);

  // One shard's stretch: both nominal cuts moved to line starts, its first
  // line numbered by `line_of` (0 without one); nothing when both cuts fall
  // inside one line, which then belongs to an earlier shard.
  static std::optional<BlockRange> ShardRangeAsync(const core::LineScan& scan, const ShardCut& cut,
                                                   const LineOf& line_of);

  // The ranges in up to `shard_count` contiguous groups of about equal bytes,
  // each searched by its own task, merged in group order.
  static ScanHits ScanGroupsAsync(const core::LineScan& scan, std::span<const BlockRange> ranges,
                                  int32_t shard_count, int64_t text_budget, const SkeletonPlan* plan,
                                  bool drop_repeats);

  // Joins per-shard lists in shard order. With `drop_repeats`, a hit whose
  // offset equals the last merged one is left out and a smaller one raises
  // InvalidOperationError "ranges must be ascending".
  static ScanHits Merge(std::span<std::vector<int64_t>> offsets, std::span<HitCapture> captures,
                        const TextBudget& budget, bool truncated, bool drop_repeats, const HitLimit& limit);

  // The line function wrapped so that its calls never overlap; empty stays empty.
  static LineOf Serialized(const LineOf& line_of);

  // ---- Captured texts (parallel_search_ranges.cpp) ----

  // Whether each captured text matches, answered as a scan of the lines would
  // answer it; nothing when that cannot be promised (then the caller scans).
  static std::optional<std::vector<bool>> MatchTexts(std::span<const std::string> texts,
                                                     const core::TextEncoding& encoding,
                                                     const core::SearchOptions& options,
                                                     const CancellationToken& cancel);

  // ---- Ordered streaming (parallel_search_stream.cpp) ----

  // Searches the request's text on `Shards` dedicated threads (its workers)
  // over chunks of about `chunk_bytes` and writes every hit, formatted by the
  // workers' writers (one per worker from `writers`), to `output` in input
  // order while scanning. The options' hit limit is not applied. Raises
  // ArgumentOutOfRangeError("workers"), the first real failure of a worker
  // (in worker order) or CancelledError; bytes written stay written.
  static StreamOutcome StreamAsync(const ScanRequest& request, int64_t chunk_bytes, const HitWriterFactory& writers,
                                   core::OutputStream& output);
};

}  // namespace tarnik::qor
