// Block skipping: before a container is sharded, its trigram marks rule out
// blocks that cannot hold the search's literals, and its line shapes decide
// whole runs of lines, so only blocks that may hold a hit are decompressed.
// The sections only ever speed a search up: missing or mismatched ones turn
// the shortcut off; damaged ones fail the scan with their error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "container/compressed_byte_source.h"
#include "container/format/block_marks_clues.h"
#include "container/format/block_marks_index.h"
#include "container/format/skeleton_dictionary.h"
#include "container/format/skeleton_index.h"
#include "container/format/skeleton_pattern.h"
#include "container/format/tnkz_extras.h"
#include "container/sections/section_mode.h"
#include "core/search/prepared_search.h"
#include "core/search/regex_dialect.h"
#include "core/text/text_encoding.h"
#include "engine/block_skipping.h"
#include "engine/parallel_search_service.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"

namespace tarnik::qor {

namespace {

using skeleton::BlockMarks;
using skeleton::SkeletonVerdict;
using Clock = std::chrono::steady_clock;

// Limits the entries of one run in TestMarks, so a thread's buffer stays small however many blocks
// there are.
constexpr int64_t kMarksBatchBytes = 8'388'608;
// Runs the marks entries are cut into for reading them in parallel.
constexpr int64_t kMarksRuns = 64;

// Joins the newline first so that a line goes out in one fputs call. The caller's text is built
// even when tracing is off.
void Trace(bool on, const std::string& line) {
  if (!on) return;
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Regexes are normalised by the search's dialect first. An empty result means the shapes can't
// judge the pattern, and both callers then give up on them.
std::optional<skeleton::SkeletonPattern> ShapePattern(const std::string& pattern, bool is_regex) {
  return is_regex ? skeleton::SkeletonPattern::ForRegex(core::RegexDialect::Normalize(pattern), false)
                  : skeleton::SkeletonPattern::ForLiteral(pattern);
}

// Runs body over [0, n) in parallel, stopping with CancelledError once the
// token is set.
template <typename Body>
void ParallelBlocks(int64_t n, const CancellationToken& cancel, Body body) {
  // A range of 16 blocks or fewer is not split further, and the token is polled once per range.
  // Bodies run on several threads at once, so they may write only to their own block's slot,
  // thread-local buffers or atomics.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 16), [&](const tbb::blocked_range<int64_t>& r) {
    cancel.ThrowIfCancelled();
    for (int64_t b = r.begin(); b != r.end(); ++b) body(b);
  });
}

}  // namespace

// Tries the marks first, then the line shapes limited to the blocks the marks left, and falls back
// to the marks alone if the shapes give no plan. The two empty outcomes differ: no plan means the
// caller must scan everything, a plan without ranges means that no block can hold a hit.
std::optional<ExtraPlan> BlockSkipping::ExtraRanges(core::IByteSource& source, int32_t start,
                                                    const core::TextEncoding& encoding,
                                                    const core::SearchOptions& options,
                                                    const core::LineSeparator& separator, bool invert,
                                                    const CancellationToken& cancel) {
  if (!options.Settings.Extras) return std::nullopt;
  auto* container = dynamic_cast<CompressedByteSource*>(&source);
  if (container == nullptr || encoding.CodePage() != core::CodePage::Utf8 || !separator.IsSingleByteLf())
    return std::nullopt;
  const int64_t length = source.Length();

  std::shared_ptr<BlockMarks::Index> marks;
  std::optional<BlockMarks::Clues> clues;
  // The first call, with the smallest table size, only finds out whether this search yields clues
  // at all, so marks aren't loaded for nothing. The clues in use are made anew for the container's
  // real table size.
  if (options.Settings.Marks && BlockMarks::Clues::For(options, encoding, invert, BlockMarks::kMinTableBytes)) {
    marks = container->Marks();
    if (marks) {
      clues = BlockMarks::Clues::For(options, encoding, invert, marks->TableBytes());
      // The marks must begin at the same text offset as the search. With a start of 3 and a first
      // row at 0 the clues are dropped. The min covers a start beyond the end of the text.
      if (clues && (marks->Rows().empty() || marks->Rows().front().First != std::min<int64_t>(length, start)))
        clues.reset();
    }
  }
  std::optional<MarksVerdicts> verdicts;
  if (clues) verdicts = TestMarks(*marks, *clues, container->BlockSize(), length, cancel);

  if (auto plan = SkeletonRanges(*container, start, options, invert, verdicts ? &verdicts->Candidate : nullptr,
                                 cancel)) {
    return plan;
  }
  if (!verdicts) return std::nullopt;

  // Marks only: a block that may hold a hit of its own is read whole; one that
  // may hold a hit only in its last line, which runs on into later blocks,
  // has just that line read.
  const auto& rows = marks->Rows();
  const size_t n = rows.size();
  ExtraPlan plan;
  int64_t candidates = 0;
  for (size_t i = 0; i < n; ++i) {
    // Ranges run from line start to line start: a block's text ends where the next block's first
    // line begins, so a line that crosses a block end belongs to the block it starts in.
    const int64_t next = i + 1 < n ? rows[i + 1].First : length;
    if (verdicts->Candidate[i]) ++candidates;
    // Own is tested first because it asks for the larger range. Either range is left out when it
    // would be empty.
    if (verdicts->Own[i]) {
      if (rows[i].First < next)
        plan.Ranges.push_back({rows[i].First, next, rows[i].FirstLine, static_cast<int32_t>(i)});
    } else if (verdicts->Candidate[i]) {
      if (rows[i].Last < next) plan.Ranges.push_back({rows[i].Last, next, rows[i].LastLine, static_cast<int32_t>(i)});
    }
  }
  Trace(options.Settings.SkeletonTrace, "zkt: marks: blocks " + FormatN0(candidates) + "/" + FormatN0(static_cast<int64_t>(n)) + " (table " +
        std::to_string(marks->TableBytes() / 1024) + " KB)");
  return plan;
}

// Sets both flags where the block's own table may hold the literals, so Own implies Candidate.
// Otherwise only the last line can still matter, and Candidate alone is set if the marks allow a
// hit in it. A needless flag costs a read; a wrongly cleared one would lose hits.
MarksVerdicts BlockSkipping::TestMarks(BlockMarks::Index& index, const BlockMarks::Clues& clues,
                                       int32_t block_size, int64_t length, const CancellationToken& cancel) {
  const auto& rows = index.Rows();
  const int64_t n = static_cast<int64_t>(rows.size());
  const int64_t table = index.TableBytes();
  const int64_t entry = index.EntryBytes();
  int64_t batch = kMarksBatchBytes / entry;
  // Keeps the batch at one or more even for an entry above the limit, as std::clamp below needs an
  // upper bound of at least 1.
  if (batch < 2) batch = 1;
  MarksVerdicts out;
  out.Own.assign(static_cast<size_t>(n), 0);
  out.Candidate.assign(static_cast<size_t>(n), 0);
  if (n == 0) return out;
  // The runs are read, checked and tested by the pool's threads at once, a
  // few dozen entries each into a buffer of their own: one thread reading
  // megabytes into fresh memory first would hold up the whole search.
  const int64_t run = std::clamp<int64_t>((n + kMarksRuns - 1) / kMarksRuns, 1, batch);
  // Rounded up to count the shorter last run. For 1,000 blocks, and a batch that doesn't limit it,
  // run is 1,063 / 64 = 16 and runs is 1,015 / 16 = 63, the last with 8 blocks.
  const int64_t runs = (n + run - 1) / run;
  tbb::enumerable_thread_specific<std::vector<uint8_t>> run_entries;
  tbb::enumerable_thread_specific<std::vector<uint8_t>> scratch_tables;
  tbb::enumerable_thread_specific<std::vector<uint8_t>> read_entries;

  tbb::parallel_for(tbb::blocked_range<int64_t>(0, runs, 1), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t k = r.begin(); k != r.end(); ++k) {
      cancel.ThrowIfCancelled();
      const int64_t first = k * run;
      // One entry beyond the run, for the test across a block end.
      const int64_t count = std::min(n - first, run + 1);
      auto& buffer = run_entries.local();
      buffer.resize(static_cast<size_t>(count * entry));
      index.ReadTables(static_cast<int32_t>(first), static_cast<int32_t>(count), buffer);
      const int64_t end = std::min(n, first + run);
      auto entry_at = [&](int64_t b) {
        return std::span<const uint8_t>(buffer.data() + (b - first) * entry, static_cast<size_t>(entry));
      };
      for (int64_t b = first; b != end; ++b) {
        const auto e = entry_at(b);
        if (clues.MayContain(e.first(static_cast<size_t>(table)))) {
          out.Own[static_cast<size_t>(b)] = out.Candidate[static_cast<size_t>(b)] = 1;
          continue;
        }
        const auto& row = rows[static_cast<size_t>(b)];
        const int64_t next = b + 1 < n ? rows[static_cast<size_t>(b + 1)].First : length;
        if (row.Last >= next) continue;  // no line starts in the block
        // The block that holds the line's last byte. With 4,096-byte blocks and next at 12,298 it
        // is 12,297 / 4,096 = 3. The bound n - 1 keeps it inside the rows.
        const int64_t end_block = std::min((next - 1) / block_size, n - 1);
        if (end_block <= b) continue;  // its last line ends inside it
        if (end_block == b + 1 && b + 1 - first < count) {
          const auto next_table = entry_at(b + 1).first(static_cast<size_t>(table));
          // The last argument is how many bytes of the line lie in the next block: 12,298 - 12,288
          // = 10 for b = 2.
          out.Candidate[static_cast<size_t>(b)] = clues.MayContainAcross(
              e, static_cast<int32_t>(table), next_table, static_cast<int32_t>(next - int64_t{block_size} * (b + 1)));
          continue;
        }
        // The last line spans several block ends: the union of their tables.
        auto& scratch = scratch_tables.local();
        auto& read = read_entries.local();
        scratch.assign(e.begin(), e.begin() + table);
        read.resize(static_cast<size_t>(entry));
        for (int64_t x = b + 1; x <= end_block; ++x) {
          // Read one at a time, as these blocks may lie beyond the run's buffer. Uniting tables
          // only adds marks, so it can let a block through needlessly but can't hide one.
          index.ReadTable(static_cast<int32_t>(x), read);
          for (int64_t y = 0; y < table; ++y) scratch[static_cast<size_t>(y)] |= read[static_cast<size_t>(y)];
        }
        out.Candidate[static_cast<size_t>(b)] = clues.MayContain(scratch);
      }
    }
  });
  return out;
}

// Judges each known shape once, then looks up every line's shape id in that table and keeps the
// blocks with at least one line that can't be skipped. The plan carries the verdicts along with
// the ranges.
std::optional<ExtraPlan> BlockSkipping::SkeletonRanges(CompressedByteSource& source, int32_t start,
                                                       const core::SearchOptions& options, bool invert,
                                                       const std::vector<uint8_t>* candidate,
                                                       const CancellationToken& cancel) {
  auto shape = ShapePattern(options.Pattern, options.UseRegex);
  if (!shape) return std::nullopt;
  std::shared_ptr<skeleton::SkeletonIndex> index = source.Skeleton();
  if (!index) return std::nullopt;
  const auto& counts = index->LineCounts();
  const auto& first_offsets = index->FirstOffsets();
  const auto& first_lines = index->FirstLines();
  const int64_t blocks = static_cast<int64_t>(counts.size());
  if (blocks > 0 && counts[0] > 0 && first_offsets[0] != start) return std::nullopt;
  // Flags that don't match the index block for block are ignored: more blocks are looked at, but
  // no hit is lost.
  if (candidate && static_cast<int64_t>(candidate->size()) != blocks) candidate = nullptr;

  const auto judge_started = Clock::now();
  std::vector<SkeletonVerdict> verdicts = index->Dictionary().Judge(*shape);
  // Ids are 16 bits wide, so 65,536 entries make each possible id a valid index. Padded ids come
  // out as Undecided, which forces their block to be read.
  verdicts.resize(65'536, SkeletonVerdict::Undecided);
  const auto judged = Clock::now();

  int32_t max_block_lines = 0;
  for (int32_t c : counts) max_block_lines = std::max(max_block_lines, c);
  // The verdict whose lines can't be hits; in an inverted search those are the lines that match.
  // Undecided never equals it, so one undecided line keeps the whole block.
  const SkeletonVerdict skip = invert ? SkeletonVerdict::Match : SkeletonVerdict::NoMatch;
  // Bytes, not bits, so threads can set neighbouring blocks without a race.
  std::vector<uint8_t> need(static_cast<size_t>(blocks), 0);
  std::atomic<int64_t> match_lines{0};
  tbb::enumerable_thread_specific<std::vector<uint16_t>> id_buffers;
  ParallelBlocks(blocks, cancel, [&](int64_t b) {
    const int32_t lines = counts[static_cast<size_t>(b)];
    if (lines <= 0 || (candidate && !(*candidate)[static_cast<size_t>(b)])) return;
    auto& ids = id_buffers.local();
    ids.resize(static_cast<size_t>(std::max(max_block_lines, 1)));
    index->ReadIds(static_cast<int32_t>(b), std::span<uint16_t>(ids.data(), static_cast<size_t>(lines)));
    bool read = false;
    int64_t matches = 0;
    // Runs to the end even once read is set, because matches feeds the decision whether the plan
    // pays.
    for (int32_t k = 0; k < lines; ++k) {
      const SkeletonVerdict v = verdicts[ids[static_cast<size_t>(k)]];
      read = read || v != skip;
      matches += v == SkeletonVerdict::Match;
    }
    need[static_cast<size_t>(b)] = read;
    // Relaxed is enough: the sum is read only after parallel_for has returned.
    match_lines.fetch_add(matches, std::memory_order_relaxed);
  });

  int64_t total_lines = 0;
  for (int32_t c : counts) total_lines += c;
  const int64_t to_read = std::count(need.begin(), need.end(), 1);
  if (options.Settings.SkeletonTrace) {
    const auto done = Clock::now();
    int64_t table_match = 0, undecided = 0;
    for (SkeletonVerdict v : verdicts) {
      table_match += v == SkeletonVerdict::Match;
      undecided += v == SkeletonVerdict::Undecided;
    }
    // Takes the padding out again: with 1,000 shapes in the dictionary, 64,536 of the undecided
    // entries stand for no shape.
    undecided += index->Dictionary().Count() - 65'536;
    std::string marks;
    if (candidate) marks = " (marks " + FormatN0(std::count(candidate->begin(), candidate->end(), 1)) + ")";
    Trace(true, "zkt: skeleton: judge " + FormatF1(Milliseconds(judge_started, judged)) + " ms, ids " +
          FormatF1(Milliseconds(judged, done)) + " ms, blocks " + FormatN0(to_read) + "/" + FormatN0(blocks) + marks +
          ", match lines " + FormatN0(match_lines.load()) + "/" + FormatN0(total_lines) + ", table match " +
          FormatN0(table_match) + " undecided " + FormatN0(undecided));
  }

  // Three ways to pay: an inverted search, at most half the blocks to read (50 of 100 pays, 51
  // does not), or a regex whose shapes settle at least half of all lines as matches. Lines in
  // blocks the marks ruled out count in total_lines but not in match_lines.
  const bool pays =
      invert || blocks >= 2 * to_read || (options.UseRegex && 2 * match_lines.load() >= total_lines);
  if (!pays) return std::nullopt;
  ExtraPlan plan;
  const int64_t length = source.Length();
  for (int64_t b = 0; b < blocks; ++b) {
    if (!need[static_cast<size_t>(b)]) continue;
    const int64_t end = b + 1 < blocks ? first_offsets[static_cast<size_t>(b + 1)] : length;
    plan.Ranges.push_back({first_offsets[static_cast<size_t>(b)], end, first_lines[static_cast<size_t>(b)],
                           static_cast<int32_t>(b)});
  }
  // Moves the index and verdicts away, so it comes after the loop, which reads offsets through
  // references into the index.
  plan.Skeleton = std::make_shared<const SkeletonPlan>(std::move(index), std::move(verdicts), max_block_lines);
  return plan;
}

// Serves marks-only plans too, in spite of its name; plan is null then.
ScanHits BlockSkipping::ScanBySkeletonAsync(const core::LineScan& scan, int32_t shard_count, int64_t text_budget,
                                            const SkeletonPlan* plan, std::span<const BlockRange> ranges) {
  return ParallelSearchService::ScanGroupsAsync(scan, ranges, shard_count, text_budget, plan, false);
}

// Makes the whole plan and adds up its ranges: 4,000 and 1,000 bytes of a 100,000-byte source give
// 0.05.
std::optional<double> BlockSkipping::ExtraCoverage(core::IByteSource& source, int32_t start,
                                                   const core::TextEncoding& encoding,
                                                   const core::SearchOptions& options, bool invert,
                                                   const CancellationToken& cancel) {
  const core::LineSeparator separator = ParallelSearchService::SeparatorOf(source, encoding);
  auto plan = ExtraRanges(source, start, encoding, options, separator, invert, cancel);
  if (!plan) return std::nullopt;
  const int64_t length = source.Length();
  if (length == 0) return 0.0;
  int64_t covered = 0;
  for (const BlockRange& r : plan->Ranges) covered += r.End - r.Start;
  return static_cast<double>(covered) / static_cast<double>(length);
}

bool BlockSkipping::SkeletonDecidesLines(const std::string& container_path, const std::string& pattern,
                                         bool is_regex, const core::SearchSettings& settings) {
  std::error_code ec;
  if (!settings.Extras || !std::filesystem::is_regular_file(container_path, ec)) return false;
  auto shape = ShapePattern(pattern, is_regex);
  if (!shape) return false;
  auto key = TnkzExtras::KeyOf(container_path);
  if (!key) return false;
  std::unique_ptr<skeleton::SkeletonIndex> index = skeleton::SkeletonIndex::TryOpen(container_path, *key);
  if (!index) return false;
  std::vector<SkeletonVerdict> verdicts = index->Dictionary().Judge(*shape);
  verdicts.resize(65'536, SkeletonVerdict::Undecided);
  const auto& counts = index->LineCounts();
  int32_t max_block_lines = 0;
  int64_t total = 0;
  for (int32_t c : counts) {
    max_block_lines = std::max(max_block_lines, c);
    total += c;
  }
  std::atomic<int64_t> undecided{0};
  tbb::enumerable_thread_specific<std::vector<uint16_t>> id_buffers;
  ParallelBlocks(static_cast<int64_t>(counts.size()), CancellationToken(), [&](int64_t b) {
    const int32_t lines = counts[static_cast<size_t>(b)];
    if (lines <= 0) return;
    auto& ids = id_buffers.local();
    ids.resize(static_cast<size_t>(std::max(max_block_lines, 1)));
    index->ReadIds(static_cast<int32_t>(b), std::span<uint16_t>(ids.data(), static_cast<size_t>(lines)));
    int64_t local = 0;
    for (int32_t k = 0; k < lines; ++k) local += verdicts[ids[static_cast<size_t>(k)]] == SkeletonVerdict::Undecided;
    undecided.fetch_add(local, std::memory_order_relaxed);
  });
  Trace(settings.SkeletonTrace, "zkt: skeleton decides: undecided lines " + FormatN0(undecided.load()) + "/" + FormatN0(total));
  return total > 0 && total >= 100 * undecided.load();
}

}  // namespace tarnik::qor
