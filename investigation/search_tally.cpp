// A first search whose next stage is a tally needs no hit text kept: each
// shard of the scan counts its hit lines' values while the line is still in
// the read buffer, and the shards' counts merge in file order. Keeping the
// texts instead cost a copy per hit and, past the text budget, a second read
// of every hit line. The hit list itself is kept only for stage snapshots.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>

#include "core/search/line_hit.h"
#include "core/search/regex.h"
#include "core/text/text_encoding.h"
#include "investigation/investigation_run.h"
#include "investigation/tally.h"

namespace tarnik::qor::investigation {

namespace {

// Numbers gathered in pieces that never move once written: growing one
// vector by doubling copied and faulted in each hit list about twice.
class Pieces {
 public:
  void Push(int64_t value) {
    if (pieces_.empty() || pieces_.back().size() == kPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    pieces_.back().push_back(value);
    ++size_;
  }
  size_t Size() const { return size_; }
  // Copies the numbers to `out` and lets them go.
  void MoveTo(int64_t* out) {
    for (std::vector<int64_t>& piece : pieces_) {
      std::copy(piece.begin(), piece.end(), out);
      out += piece.size();
      piece = {};
    }
  }

 private:
  static constexpr size_t kPiece = 1 << 16;
  std::vector<std::vector<int64_t>> pieces_;
  size_t size_ = 0;
};

// What one shard of the pass gathers, in file order.
struct ShardTally {
  Pieces offsets;
  Pieces lines;
  std::optional<TallyShard> tally;
  std::string decoded;
  // What keeping the hit texts would have cost against the budget (bytes as
  // read) and as a first search reports it (bytes as encoded again).
  int64_t budget_cost = 0;
  int64_t text_cost = 0;
};

}  // namespace

bool InvestigationRun::SearchAndTally(const GrepStage& stage, const core::SearchOptions& options) {
  if (index_ + 1 >= spec_.Stages.size()) return false;
  const auto* uniq = spec_.Stages[index_ + 1]->As<UniqStage>();
  // A hit limit keeps the first hits in file order, which shards that count
  // as they go cannot tell; merged parts are left out after the search.
  if (uniq == nullptr || options.HitLimit() != core::SearchOptions::kNoLimit || skip_line_) return false;
  const TallyCompileResult key = Tally::TryCompile(uniq->KeyPattern, context_);
  if (!key.Ok) return false;

  const core::TextEncoding& encoding = document_.Encoding();
  const bool utf8 = encoding.CodePage() == core::CodePage::Utf8;
  const int64_t budget = text_budget_;
  std::vector<ShardTally> shards(static_cast<size_t>(shards_));
  for (ShardTally& shard : shards) shard.tally.emplace(*key.Compiled);
  // A line of a megabyte or more reaches the sink only in part; the search
  // is then made again as if no tally followed.
  std::atomic<bool> partial{false};
  // Only the viewer's stage snapshots show the hits behind a ranking; the
  // lists cost more than the counting when nearly every line is a hit.
  const bool keep_hits = keep_snapshots_;

  auto sink_of = [&](int32_t i) -> HitSink {
    ShardTally& shard = shards[static_cast<size_t>(i)];
    return [&shard, &partial, &encoding, utf8, budget, keep_hits](const core::LineHit& hit) {
      if (keep_hits) {
        shard.offsets.Push(hit.Offset);
        shard.lines.Push(hit.Line);
      }
      if (!hit.Complete) partial.store(true, std::memory_order_relaxed);
      if (partial.load(std::memory_order_relaxed)) return;
      const std::string_view raw(reinterpret_cast<const char*>(hit.Text.data()), hit.Text.size());
      std::string_view text;
      if (utf8) {
        text = core::Regex::ValidText(raw, shard.decoded);
      } else {
        shard.decoded.clear();
        encoding.DecodeAppend(hit.Text, shard.decoded);
        text = shard.decoded;
      }
      shard.budget_cost += static_cast<int64_t>(raw.size()) + TextBudget::kPerText;
      if (utf8)
        shard.text_cost += static_cast<int64_t>(text.size()) + TextBudget::kPerText;
      else if (shard.budget_cost <= budget)
        shard.text_cost += static_cast<int64_t>(encoding.Encode(text).size()) + TextBudget::kPerText;
      shard.tally->AddLine(text);
    };
  };
  const int64_t head_only = ParallelSearchService::ScanEachAsync({.Source = *scan_source_,
                                                                  .Start = document_.BomLength(),
                                                                  .Encoding = encoding,
                                                                  .Options = options,
                                                                  .Shards = shards_,
                                                                  .Lines = line_of_,
                                                                  .Cancel = cancel_,
                                                                  .Invert = stage.Invert},
                                                                 sink_of);

  if (partial.load()) return false;
  std::vector<size_t> starts(shards.size() + 1, 0);
  int64_t budget_cost = 0, text_cost = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    starts[i + 1] = starts[i] + shards[i].offsets.Size();
    budget_cost += shards[i].budget_cost;
    text_cost += shards[i].text_cost;
  }
  std::vector<int64_t> hits(starts.back()), lines(starts.back());
  tbb::parallel_for(size_t{0}, shards.size(), [&](size_t i) {
    shards[i].offsets.MoveTo(hits.data() + starts[i]);
    shards[i].lines.MoveTo(lines.data() + starts[i]);
  });
  SetHits(std::move(hits), std::move(lines), std::nullopt);
  stage_truncated_ = false;
  timing_.Read = StageRead::FullScan;
  timing_.HeadOnlyLines = head_only;
  // The texts a plain first search would have kept: all of them, whole,
  // within the budget.
  timing_.TextBytes = budget > 0 && budget_cost <= budget ? text_cost : -1;
  std::vector<TallyShard> tallies;
  tallies.reserve(shards.size());
  for (ShardTally& shard : shards) tallies.push_back(std::move(*shard.tally));
  counted_tally_ = Tally::Merge(tallies, Tally::kAll, kTallyCap);
  return true;
}

}  // namespace tarnik::qor::investigation
