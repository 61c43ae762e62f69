// Several plain words looked for in one read of the text: every piece is
// read (and, from a container, decompressed) once by the shared stretch walk,
// and each word's line searcher runs over the bytes while they are in memory;
// a line too long for the buffer is read on once for all words. The hits of
// each word are those a scan of that word alone finds.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/search/line_walk.h"
#include "core/search/prepared_search.h"
#include "core/search/search_plan.h"
#include "core/text/long_line.h"
#include "core/text/newline_counter.h"
#include "engine/block_skipping.h"
#include "engine/forward_reader.h"
#include "engine/parallel_search_service.h"
#include "engine/range_search.h"
#include "engine/shard_cuts.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"

namespace tarnik::qor {

namespace {

using Bytes = std::span<const std::byte>;

constexpr int64_t kBufferBytes = 4 << 20;
constexpr int64_t kBoundaryBuffer = 65'536;
constexpr int64_t kBoundaryLookBack = 4'096;
constexpr int32_t kPiecesPerShard = 4;
constexpr int64_t kMinPieceBytes = 8 << 20;

Bytes Sub(Bytes bytes, int64_t from, int64_t to) {
  return bytes.subspan(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// The hits of every word in one piece of the text: each word's line
// searcher over the same bytes, with line numbers counted once for all words.
class PieceWords {
 public:
  // `scans` describe each word's literal search over the piece's source,
  // whose lines end in a one-byte LF.
  PieceWords(core::IByteSource& source, std::span<const std::shared_ptr<const core::SearchPlan>> plans,
             std::vector<core::LineScan> scans, const CancellationToken& cancel)
      : source_(source), reader_(source, cancel), plans_(plans), cancel_(cancel), scans_(std::move(scans)),
        offsets_(plans.size()), lines_(plans.size()), seen_(plans.size()) {
    for (const auto& plan : plans_) overlap_ = std::max<int64_t>(overlap_, static_cast<int64_t>(plan->Literal().size()) - 1);
    sinks_.reserve(plans.size());
    searchers_.reserve(plans.size());
    for (size_t w = 0; w < plans.size(); ++w) {
      sinks_.push_back(OffsetSink{offsets_[w]});
      searchers_.push_back(std::make_unique<core::LineSearcher<OffsetSink>>(scans_[w], sinks_.back()));
    }
  }

  // The lines of [start, end) (both line starts) holding each word; the line
  // at `start` has number `first_line`. The shared stretch walk reads the
  // piece once; every region it hands on goes to each word's searcher.
  void Run(int64_t start, int64_t end, int64_t first_line) {
    PooledBuffer buffer = BufferPool::Shared().Rent(kBufferBytes);
    counted_to_ = start;
    line_ = first_line;
    core::LineWalk::Stretch(
        start, end, core::StretchBuffer{buffer.data(), kBufferBytes, kBufferBytes, kBufferBytes},
        scans_.front().Separator, cancel_,
        [&](int64_t at, std::span<std::byte> room) { return reader_.Read(at, room, end); },
        [&](Bytes region, int64_t offset, bool) {
          Region(region, offset);
          return false;
        },
        [&](Bytes head, int64_t offset) { return LongLine(head, offset, end); });
  }

  std::vector<std::vector<int64_t>>& Offsets() { return offsets_; }
  std::vector<std::vector<int64_t>>& Lines() { return lines_; }

 private:
  // Complete lines (the last may lack its LF at the text's end) starting at
  // `offset`: each word's hit lines, then their numbers in offset order.
  void Region(Bytes region, int64_t offset) {
    const int64_t length = static_cast<int64_t>(region.size());
    from_.resize(plans_.size());
    for (size_t w = 0; w < plans_.size(); ++w) {
      from_[w] = offsets_[w].size();
      searchers_[w]->Push(region, offset);
    }
    // Every word's new hits in offset order, each numbered once.
    for (;;) {
      size_t best = plans_.size();
      for (size_t w = 0; w < plans_.size(); ++w) {
        if (from_[w] < offsets_[w].size() &&
            (best == plans_.size() || offsets_[w][from_[w]] < offsets_[best][from_[best]]))
          best = w;
      }
      if (best == plans_.size()) break;
      const int64_t hit = offsets_[best][from_[best]++];
      NumberTo(region, offset, hit);
      lines_[best].push_back(line_);
    }
    NumberTo(region, offset, offset + length);
  }

  // Counts the line ends from counted_to_ up to `to`, all within the region.
  void NumberTo(Bytes region, int64_t offset, int64_t to) {
    if (to <= counted_to_) return;
    line_ += core::NewlineCounter::Count(Sub(region, counted_to_ - offset, to - offset));
    counted_to_ = to;
  }

  // A line with no LF in the buffer, starting at `line_start`, whose first
  // bytes are `head`: read on to its end once for all words, and a hit of
  // every word it holds. Returns the next line start.
  int64_t LongLine(Bytes head, int64_t line_start, int64_t end) {
    std::fill(seen_.begin(), seen_.end(), char{0});
    Look(head);
    // The last bytes of the head that a word could still continue.
    const Bytes kept = head.last(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(head.size()), overlap_)));
    const core::LongLine::Result rest = core::LongLine::ScanRestAsync(
        source_, line_start + static_cast<int64_t>(head.size()), end, '\n', kept,
        [this](Bytes window) { return Look(window) ? 0 : -1; }, {}, cancel_);
    for (size_t w = 0; w < plans_.size(); ++w) {
      if (!seen_[w]) continue;
      offsets_[w].push_back(line_start);
      lines_[w].push_back(line_);
    }
    const int64_t next = rest.SeparatorFound ? rest.LineEnd + 1 : rest.LineEnd;
    if (rest.SeparatorFound) ++line_;
    counted_to_ = next;
    return next;
  }

  // Notes which words a passing part of a long line holds; true once it
  // has seen them all.
  bool Look(Bytes part) {
    bool all = true;
    for (size_t w = 0; w < plans_.size(); ++w) {
      if (!seen_[w] && plans_[w]->FindLiteral(part) >= 0) seen_[w] = 1;
      all = all && seen_[w];
    }
    return all;
  }

  core::IByteSource& source_;
  ForwardReader reader_;
  std::span<const std::shared_ptr<const core::SearchPlan>> plans_;
  const CancellationToken& cancel_;
  const std::vector<core::LineScan> scans_;
  std::vector<std::vector<int64_t>> offsets_;
  std::vector<std::vector<int64_t>> lines_;
  std::vector<size_t> from_;
  std::vector<char> seen_;
  int64_t overlap_ = 0;
  int64_t counted_to_ = 0;
  int64_t line_ = 0;
  // Each word's literal search over the regions, numbering no lines: the
  // piece numbers every word's hits at once, in offset order.
  std::vector<OffsetSink> sinks_;
  std::vector<std::unique_ptr<core::LineSearcher<OffsetSink>>> searchers_;
};

}  // namespace

std::optional<std::vector<ScanHits>> ParallelSearchService::ScanWordsAsync(
    core::IByteSource& source, int32_t start, const core::TextEncoding& encoding, std::span<const std::string> words,
    int32_t shard_count, const LineOf& line_of, const CancellationToken& cancel, const core::SearchSettings& settings) {
  if (shard_count < 1) throw ArgumentOutOfRangeError("shardCount");
  if (!line_of) throw ArgumentError("Value cannot be null. (Parameter 'lineOf')", "lineOf");
  if (words.empty()) return std::vector<ScanHits>{};
  const core::LineSeparator separator = SeparatorOf(source, encoding);
  if (!separator.IsSingleByteLf()) return std::nullopt;
  std::vector<std::unique_ptr<core::PreparedSearch>> prepared;
  std::vector<std::shared_ptr<const core::SearchPlan>> plans;
  double share = 0;
  for (const std::string& word : words) {
    const core::SearchOptions options{word, false, false, std::nullopt, settings};
    prepared.push_back(std::make_unique<core::PreparedSearch>(options));
    std::shared_ptr<const core::SearchPlan> plan = prepared.back()->For(encoding);
    // Only a word the line searcher looks for as plain bytes.
    if (plan->Mode() != core::SearchPlan::kExactLiteral || !core::LineReads::ScansAsLiteral(*plan, separator))
      return std::nullopt;
    plans.push_back(std::move(plan));
    share += BlockSkipping::ExtraCoverage(source, start, encoding, options, false, cancel).value_or(1.0);
  }
  // Words whose block marks leave little to read are cheaper one by one.
  if (share <= 1.0) return std::nullopt;

  const int64_t length = source.Length();
  const int64_t span = length - start;
  std::vector<ScanHits> result(words.size());
  if (span < 1) return result;
  const auto pieces = static_cast<int32_t>(
      shard_count < 2 ? shard_count
                      : std::clamp<int64_t>(span / kMinPieceBytes, shard_count,
                                            static_cast<int64_t>(shard_count) * kPiecesPerShard));
  const LineOf serialized = Serialized(line_of);
  std::vector<std::unique_ptr<PieceWords>> found(static_cast<size_t>(pieces));
  FanOut tasks(cancel);
  const CancellationToken token = tasks.Token();
  tasks.OnTaskPool(static_cast<size_t>(pieces), [&](size_t k) {
    const auto i = static_cast<int32_t>(k);
    int64_t from, to;
    {
      PooledBuffer buffer = BufferPool::Shared().Rent(kBoundaryBuffer);
      const std::span<std::byte> bytes(buffer.data(), static_cast<size_t>(kBoundaryBuffer));
      auto cut = [&](int32_t k) {
        if (k == 0) return static_cast<int64_t>(start);
        if (k == pieces) return length;
        const int64_t nominal = ShardCuts::NominalCut(start, span, k, pieces);
        return FindBoundaryAsync(source, bytes, start, std::max<int64_t>(start, nominal - kBoundaryLookBack), nominal,
                                 length, separator, token);
      };
      from = cut(i);
      to = cut(i + 1);
    }
    std::vector<core::LineScan> scans;
    scans.reserve(words.size());
    for (size_t w = 0; w < words.size(); ++w) {
      core::LineScan scan = Describe(source, encoding, *prepared[w], separator, false, token);
      scan.CountLines = false;
      scans.push_back(std::move(scan));
    }
    auto piece = std::make_unique<PieceWords>(source, plans, std::move(scans), token);
    // Both cuts inside one line: the line belongs to an earlier piece.
    if (from < to) piece->Run(from, to, serialized(from));
    found[static_cast<size_t>(i)] = std::move(piece);
  });
  for (size_t w = 0; w < words.size(); ++w) {
    size_t total = 0;
    for (const auto& piece : found) total += piece->Offsets()[w].size();
    ScanHits& hits = result[w];
    hits.Offsets.reserve(total);
    hits.Lines.reserve(total);
    for (const auto& piece : found) {
      hits.Offsets.insert(hits.Offsets.end(), piece->Offsets()[w].begin(), piece->Offsets()[w].end());
      hits.Lines.insert(hits.Lines.end(), piece->Lines()[w].begin(), piece->Lines()[w].end());
      std::vector<int64_t>().swap(piece->Offsets()[w]);
      std::vector<int64_t>().swap(piece->Lines()[w]);
    }
  }
  return result;
}

}  // namespace tarnik::qor
