/*
 * Runs a checked pipeline of stages over one line-indexed session and gathers what the last stage
 * leaves into a result. The stages hand data on through the run's members: hit offsets, line
 * numbers and optional texts are parallel lists replaced together, while block stages use line
 * ranges instead. A first search takes its hits from a collection made earlier or scans the
 * source; a later one narrows them by a scan made in advance, by the texts in memory, or by
 * rereading byte ranges around them. Stages must run in order, since a search depends on the
 * context and hits left before it. The result takes the members by move, so a run object serves
 * one run.
 */
#include "investigation/investigation_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "container/document_access.h"
#include "core/text/text_encoding.h"
#include "engine/block_skipping.h"
#include "engine/drill_down.h"
#include "engine/pipeline_rules.h"
#include "investigation/investigation_run.h"
#include "investigation/search_patterns.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {

namespace {

// The hit estimate reads 8 windows of 4,096 lines, 32,768 lines in total.
constexpr int64_t kEstimateWindow = 4'096;
constexpr int64_t kEstimateWindows = 8;
constexpr int64_t kEstimateSample = kEstimateWindow * kEstimateWindows;

// A 64-bit integer with blanks around it and an optional sign.
std::optional<int64_t> ParseInt64(const char* text) {
  // Null, blank text, a lone sign and any character other than a digit inside the number all give
  // nothing; there is no partial parse, so "12k" is refused rather than read as 12.
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The wider type keeps the multiplication from overflowing, because the check after each digit
  // stops the value at 2^63. That bound is one above the largest int64 so that
  // "-9223372036854775808" gets through; the same digits without the minus are refused by the
  // range check at the end.
  __int128 value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

// Null, unreadable, zero and negative settings all fall back to the default: " 500 " gives 500,
// while "-3" and "5k" give kDefaultJoinCeiling.
int64_t InvestigationEngine::ParseJoinCeiling(const char* text) {
  const std::optional<int64_t> value = ParseInt64(text);
  return value && *value > 0 ? *value : RunContext::kDefaultJoinCeiling;
}

InvestigationResult InvestigationEngine::RunAsync(core::DocumentSession& session, const PipelineSpec& spec,
                                                  const RunOptions& options, const CancellationToken& cancel) {
  // The rules are checked before the run is constructed, so a refused pipeline reads nothing from
  // the session.
  const PipelineRuleResult verdict = PipelineRules::Validate(spec);
  if (!verdict.Ok()) throw ArgumentError(verdict.Error->ja, "spec");
  InvestigationRun run(session, spec, options, cancel);
  return run.Run();
}

// Expands the blocks, whose First and Last are both inclusive, into line numbers and reads them in
// that order. The two returned lists are meant to be matched by index.
std::pair<std::vector<int64_t>, std::vector<std::string>> InvestigationEngine::ReadBlockLines(
    const BulkLineReader& reader, const std::vector<LineBlock>& blocks, const CancellationToken& cancel) {
  std::vector<int64_t> lines;
  for (const LineBlock& b : blocks)
    for (int64_t line = b.First; line <= b.Last; ++line) lines.push_back(line);
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (auto& batch : reader.ReadLines(reader.LinesToOffsets(lines, {}, cancel), {}, cancel))
    for (auto& text : batch) texts.push_back(std::move(text));
  return {std::move(lines), std::move(texts)};
}

// A block ends where the line after it starts, so its range includes its own line ending; a block
// reaching the last line ends at text_end. With 10 lines and blocks 2-4 and 9-9, the lines
// converted are 2, 5 and 9, giving the ranges offset(2) to offset(5) and offset(9) to text_end.
std::vector<BlockRange> InvestigationEngine::BlockByteRanges(const BulkLineReader& reader,
                                                             const std::vector<LineBlock>& blocks,
                                                             int64_t total_lines, int64_t text_end,
                                                             const CancellationToken& cancel) {
  // One conversion for every first line and every line after a block.
  std::vector<int64_t> wanted;
  wanted.reserve(blocks.size() * 2);
  for (const LineBlock& b : blocks) {
    wanted.push_back(b.First);
    if (b.Last + 1 < total_lines) wanted.push_back(b.Last + 1);
  }
  const std::vector<int64_t> offsets = reader.LinesToOffsets(wanted, {}, cancel);
  std::vector<BlockRange> ranges;
  ranges.reserve(blocks.size());
  size_t k = 0;
  for (const LineBlock& b : blocks) {
    const int64_t start = offsets[k++];
    // This condition must stay the same as the one that filled the wanted lines. Otherwise k falls
    // out of step and later blocks get the offsets of other lines.
    const int64_t end = b.Last + 1 < total_lines ? offsets[k++] : text_end;
    ranges.push_back({start, end, b.First, -1});
  }
  return ranges;
}

// Returns indexes into other, not line numbers, for the lines at most context away from some
// current line. Both lists must ascend, because the cursor never goes back. With current 10 and
// 50, other 7, 8, 12, 13 and 49 and a context of 2, the indexes are 1, 2 and 4.
std::vector<size_t> InvestigationEngine::WithinWindows(const std::vector<int64_t>& current,
                                                       const std::vector<int64_t>& other, int32_t context) {
  std::vector<size_t> kept;
  size_t cursor = 0;
  for (size_t i = 0; i < other.size(); ++i) {
    const int64_t line = other[i];
    while (cursor < current.size() && current[cursor] < line - context) ++cursor;
    if (cursor < current.size() && line >= current[cursor] - context) kept.push_back(i);
  }
  return kept;
}

// Picks the texts of the kept hits in one pass. kept must be a subsequence of hits in the same
// order: a value missing from hits would hold j in place and drop all texts after it. Hits 5, 9,
// 20 with kept 9, 20 give the second and third text.
std::vector<std::string> InvestigationEngine::Subsequence(const std::vector<int64_t>& hits,
                                                          const std::vector<std::string>& texts,
                                                          const std::vector<int64_t>& kept) {
  std::vector<std::string> out;
  out.reserve(kept.size());
  size_t j = 0;
  for (size_t i = 0; i < hits.size() && j < kept.size(); ++i) {
    if (hits[i] != kept[j]) continue;
    out.push_back(texts[i]);
    ++j;
  }
  return out;
}

// ---------------------------------------------------------------- the run

InvestigationRun::InvestigationRun(core::DocumentSession& session, const PipelineSpec& spec,
                                   const InvestigationEngine::RunOptions& options, const CancellationToken& cancel)
    : session_(session),
      spec_(spec),
      progress_(options.OnProgress),
      cancel_(cancel),
      hit_limit_(options.HitLimit),
      keep_snapshots_(options.KeepStageSnapshots),
      text_budget_(options.TextBudget),
      prescan_(options.BuildHits),
      skip_line_(options.IsSkipped),
      part_of_(options.PartOfLine),
      context_(options.Context),
      document_(session.Document()) {
  // The stages work with line numbers throughout, so a session without a line count is refused
  // here.
  const std::optional<int64_t> total = document_.TotalLines();
  if (!total) throw InvalidOperationError("session is not indexed");
  total_lines_ = *total;
  text_end_ = session.Source().Length();
  shards_ = std::max(1, DocumentAccess::StateOf(session).ShardCount());
  scan_source_ = &DocumentAccess::ScanSource(session);
  // Null when the source is not a compressed container; the block counts in the timings depend on
  // this.
  container_ = dynamic_cast<CompressedByteSource*>(scan_source_);
  reader_ = std::make_unique<BulkLineReader>(document_, *scan_source_, shards_);
  // The lambda holds the plain pointer, not the run, so line_of_ is valid only as long as the
  // reader owned by reader_ stays in place.
  const BulkLineReader* reader = reader_.get();
  line_of_ = [reader](int64_t offset) {
    const int64_t one[1] = {offset};
    return reader->OffsetsToLines(one).front();
  };
  if (keep_snapshots_) snapshots_.emplace();
}

InvestigationResult InvestigationRun::Run() {
  const size_t n = spec_.Stages.size();
  for (index_ = 0; index_ < n; ++index_) {
    cancel_.ThrowIfCancelled();
    const StagePtr& stage = spec_.Stages[index_];
    const auto started = std::chrono::steady_clock::now();
    timing_ = StageTiming{};
    timing_.Stage = stage;
    snapshot_ = StageSnapshot{};
    // The counter runs on across stages, so its value is noted here and the difference taken after
    // the stage.
    const int64_t blocks_before = container_ != nullptr ? container_->BlocksDecompressed() : 0;
    if (progress_) progress_("[" + std::to_string(index_ + 1) + "/" + std::to_string(n) + "] " + stage->Describe());
    // Head and tail merely shorten the list, so the context of the search before them still
    // applies to the output. Other stages clear it, and a search over lines sets its own again in
    // AfterSearch.
    if (!stage->Is<HeadStage>() && !stage->Is<TailStage>()) output_context_ = 0;

    if (const auto* grep = stage->As<GrepStage>())
      RunSearch(*grep);
    else
      RunShaping(*stage);

    timing_.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // -1 marks a source without blocks, as distinct from 0 for a container from which this stage
    // decompressed none.
    timing_.BlocksDecompressed = container_ != nullptr ? container_->BlocksDecompressed() - blocks_before : -1;
    timings_.push_back(std::move(timing_));
    if (snapshots_) snapshots_->push_back(std::move(snapshot_));
  }

  InvestigationResult result;
  result.Shape = shape_;
  if (hits_) result.Hits = std::move(*hits_);
  result.Lines = std::move(lines_);
  result.SortedByKey = sorted_;
  // Lines sorted by key are no longer in file order, so no context is passed on for them.
  result.OutputContext = sorted_ ? 0 : output_context_;
  if (shape_ == PipelineShape::Lines) result.Texts = std::move(texts_);
  result.Ranking = std::move(ranking_);
  result.RankingTotal = ranking_total_;
  result.Sequences = std::move(sequences_);
  result.Blocks = std::move(blocks_);
  result.BlockBytes = std::move(block_bytes_);
  result.BlockHitLines = std::move(block_hit_lines_);
  result.Records = std::move(records_);
  result.Notices = std::move(notices_);
  result.Truncated = truncated_;
  result.HitLimitReached = hit_limit_reached_;
  result.TallyLimitReached = tally_limit_reached_;
  result.Stages = std::move(snapshots_);
  result.Timings = std::move(timings_);
  return result;
}

// Gives -1 when no texts are held and 0 for an empty list. The size counts each text in the
// document's own encoding plus a fixed kPerText: three texts of 10 bytes come to 30 + 3 *
// kPerText.
int64_t InvestigationRun::TextBytesOf(const std::optional<std::vector<std::string>>& texts) const {
  if (!texts) return -1;
  const core::TextEncoding& encoding = document_.Encoding();
  const bool utf8 = encoding.CodePage() == core::CodePage::Utf8;
  int64_t total = 0;
  for (const std::string& t : *texts)
    total += static_cast<int64_t>(utf8 ? t.size() : encoding.Encode(t).size()) + TextBudget::kPerText;
  return total;
}

// The three lists are replaced in one call because index i must mean the same hit in all of them.
// Absent texts mean they are not held, which is different from an empty list.
void InvestigationRun::SetHits(std::vector<int64_t> hits, std::vector<int64_t> lines,
                               std::optional<std::vector<std::string>> texts) {
  hits_ = std::move(hits);
  lines_ = std::move(lines);
  texts_ = std::move(texts);
}

void InvestigationRun::RunSearch(const GrepStage& stage) {
  // Blocks have no hit list to narrow, so this path leaves before AfterSearch and its handling of
  // context and snapshots.
  if (shape_ == PipelineShape::Blocks) {
    SearchOverBlocks(stage);
    return;
  }
  const core::SearchOptions options = SearchPatterns::OptionsOf(stage, hit_limit_, context_.Search);
  // An empty hit list still counts as present: after a search that found nothing, the next one
  // narrows that nothing instead of scanning the whole source.
  if (!hits_)
    FirstSearch(stage, options);
  else
    LaterSearch(stage, options);
  AfterSearch(stage);
}

void InvestigationRun::SearchOverBlocks(const GrepStage& stage) {
  // The run's hit limit is not used here, since stopping early would make later blocks look as if
  // they had no hit.
  const core::SearchOptions options = SearchPatterns::OptionsOf(stage, 0, context_.Search);
  const std::vector<BlockRange> ranges =
      InvestigationEngine::BlockByteRanges(*reader_, blocks_, total_lines_, text_end_, cancel_);
  ScanHits scan = ParallelSearchService::ScanRangesAsync(*scan_source_, ranges, document_.Encoding(), options,
                                                         shards_, 0, cancel_);
  timing_.HeadOnlyLines = scan.HeadOnlyLines;
  std::vector<int64_t> hit_lines = std::move(scan.Lines);
  // The binary searches below need ascending lines.
  std::sort(hit_lines.begin(), hit_lines.end());

  InvestigationEngine::BlockFilterResult kept;
  kept.RangeCount = static_cast<int32_t>(ranges.size());
  for (const BlockRange& r : ranges) kept.RangeBytes += r.End - r.Start;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const LineBlock& block = blocks_[b];
    // Finds the first hit at or after the block's start; the block has a hit if that line is not
    // past its end. For block 10-20 and hits 4, 15, 30 this is 15, so it has one; with hits 4 and
    // 30 it does not.
    auto it = std::lower_bound(hit_lines.begin(), hit_lines.end(), block.First);
    const bool has_hit = it != hit_lines.end() && *it <= block.Last;
    // A plain search drops blocks without a hit, an inverted one drops those with a hit.
    if (has_hit == stage.Invert) continue;
    kept.Blocks.push_back(block);
    kept.Bytes.push_back({ranges[b].Start, ranges[b].End});
  }
  // Blocks kept by an inverted search contain no hit, so there are no lines to list. Otherwise the
  // last block starting at or before the line is the one candidate, which relies on blocks being
  // in ascending order without overlap.
  if (!stage.Invert) {
    for (int64_t line : hit_lines) {
      auto it = std::upper_bound(kept.Blocks.begin(), kept.Blocks.end(), line,
                                 [](int64_t l, const LineBlock& block) { return l < block.First; });
      if (it != kept.Blocks.begin() && line <= std::prev(it)->Last) kept.HitLines.push_back(line);
    }
  }
  blocks_ = std::move(kept.Blocks);
  block_bytes_ = std::move(kept.Bytes);
  block_hit_lines_ = std::move(kept.HitLines);
  timing_.Read = StageRead::Ranges;
  timing_.Reason = RereadReason::Blocks;
  timing_.RangeCount = kept.RangeCount;
  timing_.RangeBytes = kept.RangeBytes;
}

// Tries the sources of hits in order: the collection made earlier, SearchAndTally, a scan cut
// short for a following head, then a full scan.
void InvestigationRun::FirstSearch(const GrepStage& stage, const core::SearchOptions& options) {
  const size_t n = spec_.Stages.size();
  const HeadStage* next_head = index_ + 1 < n ? spec_.Stages[index_ + 1]->As<HeadStage>() : nullptr;

  if (prescan_ != nullptr && index_ == 0) {
    bool truncated = prescan_->Truncated;
    // A head of N below the limit needs only the first N hits in file order,
    // which the collection holds whenever it stopped at the limit; its
    // truncation then says nothing about the result.
    if (truncated && next_head != nullptr && next_head->Count < options.HitLimit()) {
      // Skipped lines are still in the collection and fall out in AfterSearch, so they cannot
      // count towards the head. With a head of 10 and 12 collected lines of which 3 are skipped, 9
      // are usable and the result stays marked as truncated.
      int64_t usable = 0;
      for (int64_t line : prescan_->Lines)
        if (!skip_line_ || !skip_line_(line)) ++usable;
      if (usable >= next_head->Count) truncated = false;
    }
    SetHits(prescan_->Hits, prescan_->Lines, prescan_->Texts);
    stage_truncated_ = truncated;
    truncated_ = truncated_ || truncated;
    hit_limit_reached_ = hit_limit_reached_ || truncated;
    timing_.Read = StageRead::FullScan;
    timing_.TextBytes = TextBytesOf(texts_);
    timing_.HeadOnlyLines = prescan_->HeadOnlyLines;
    return;
  }

  if (SearchAndTally(stage, options)) return;

  // A head right after this search lets the scan stop at its count. One shard is used then, so
  // that the hits found first are the first in the file. A skip filter rules the shortcut out.
  const bool shortcut =
      next_head != nullptr && next_head->Count >= 1 && next_head->Count < options.HitLimit() && !skip_line_;
  core::SearchOptions scan_options = options;
  if (shortcut) scan_options.MaxHits = next_head->Count;
  // Lines of parts left out are dropped as the scan finds them, so that the
  // hit limit counts only the lines the result keeps.
  ScanHits scan = ParallelSearchService::ScanAsync({.Source = *scan_source_,
                                                    .Start = document_.BomLength(),
                                                    .Encoding = document_.Encoding(),
                                                    .Options = scan_options,
                                                    .Shards = shortcut ? 1 : shards_,
                                                    .Lines = line_of_,
                                                    .Cancel = cancel_,
                                                    .Invert = stage.Invert,
                                                    .Skip = index_ == 0 ? skip_line_ : InvestigationEngine::SkipLine()},
                                                   text_budget_);
  if (!shortcut) {
    if (std::optional<core::SearchOptions> second = JoinSecond(stage, options)) {
      // The second scan covers the whole source, so it is made only when the sample suggests that
      // its hits stay within the ceiling.
      if (EstimateHits(*second) <= context_.JoinCeiling) {
        ScanHits joined = ParallelSearchService::ScanAsync({.Source = *scan_source_,
                                                            .Start = document_.BomLength(),
                                                            .Encoding = document_.Encoding(),
                                                            .Options = *second,
                                                            .Shards = shards_,
                                                            .Lines = line_of_,
                                                            .Cancel = cancel_},
                                                           text_budget_);
        // A truncated scan lacks hits further on and could not be narrowed correctly, so it is
        // dropped and the next search finds its own hits. The stored index ties a complete one to
        // the stage it was made for.
        if (!joined.Truncated) {
          joined_ = std::move(joined);
          joined_index_ = index_ + 1;
        }
      }
    }
  }
  // Stopping at the head's count loses nothing the result needs, so it is not reported as
  // truncation.
  const bool truncated = shortcut ? false : scan.Truncated;
  stage_truncated_ = truncated;
  truncated_ = truncated_ || truncated;
  hit_limit_reached_ = hit_limit_reached_ || truncated;
  timing_.HeadOnlyLines = scan.HeadOnlyLines;
  SetHits(std::move(scan.Offsets), std::move(scan.Lines), std::move(scan.Texts));
  timing_.Read = shortcut ? StageRead::HeadScan : StageRead::FullScan;
  timing_.TextBytes = TextBytesOf(texts_);
}

// Gives the options for running the next search over the whole source in advance, or nothing. It
// applies to a search with context directly followed by another search, where the later one would
// otherwise reread the lines around each hit.
std::optional<core::SearchOptions> InvestigationRun::JoinSecond(const GrepStage& stage,
                                                                const core::SearchOptions& options) {
  if (stage.Context <= 0) return std::nullopt;
  if (index_ + 1 >= spec_.Stages.size()) return std::nullopt;
  const auto* next = spec_.Stages[index_ + 1]->As<GrepStage>();
  if (next == nullptr || !context_.Join) return std::nullopt;
  const std::optional<double> coverage = BlockSkipping::ExtraCoverage(
      *scan_source_, document_.BomLength(), document_.Encoding(), options, stage.Invert, cancel_);
  // A known coverage below one half rules the join out; an unknown one does not.
  if (coverage && *coverage < 0.5) return std::nullopt;
  // The options take a 32-bit limit, so a ceiling of 5,000,000,000 is passed as 2,147,483,647
  // instead of wrapping in the cast.
  const int64_t ceiling = std::min<int64_t>(context_.JoinCeiling, std::numeric_limits<int32_t>::max());
  return SearchPatterns::OptionsOf(*next, static_cast<int32_t>(ceiling), context_.Search);
}

// Scales the hits of the sample up to the whole text: 50 hits in the sample of a text of 1,000,000
// lines give 50 * 1,000,000 / 32,768 = 1,525. Texts of up to 32,768 lines are not sampled and give
// 0, which passes any positive ceiling.
int64_t InvestigationRun::EstimateHits(const core::SearchOptions& options) {
  if (total_lines_ < kEstimateSample + 1) return 0;
  std::vector<int64_t> wanted;
  for (int64_t k = 0; k < kEstimateWindows; ++k) {
    // Windows start at each eighth of the text. From 32,769 lines on they do not overlap, and the
    // line after the last window still exists: 28,672 + 4,096 = 32,768 is the last line, counted
    // from 0.
    const int64_t first = total_lines_ * k / kEstimateWindows;
    wanted.push_back(first);
    wanted.push_back(first + kEstimateWindow);
  }
  const std::vector<int64_t> offsets = reader_->LinesToOffsets(wanted, {}, cancel_);
  std::vector<BlockRange> ranges;
  for (size_t k = 0; k < static_cast<size_t>(kEstimateWindows); ++k)
    ranges.push_back({offsets[2 * k], offsets[2 * k + 1], wanted[2 * k], -1});
  core::SearchOptions unlimited = options;
  // A limit would cap the count and make the estimate too low.
  unlimited.MaxHits = std::nullopt;
  const ScanHits sample = ParallelSearchService::ScanRangesAsync(*scan_source_, ranges, document_.Encoding(),
                                                                 unlimited, shards_, 0, cancel_);
  // The wide type keeps the product of hits and lines from overflowing before the division.
  return static_cast<int64_t>(static_cast<__int128>(sample.Offsets.size()) * total_lines_ / kEstimateSample);
}

// Shortens the parallel lists together. True means that hits were dropped, so a list of exactly
// the limit's length is not truncated.
bool InvestigationRun::CutToLimit(const core::SearchOptions& options) {
  const int64_t limit = options.HitLimit();
  if (static_cast<int64_t>(hits_->size()) <= limit) return false;
  hits_->resize(static_cast<size_t>(limit));
  lines_.resize(static_cast<size_t>(limit));
  if (texts_) texts_->resize(static_cast<size_t>(limit));
  return true;
}

// The texts must be picked before SetHits, because Subsequence matches the kept offsets against
// the old hits.
void InvestigationRun::KeepWithoutNearby(const std::vector<int64_t>& other_lines, int32_t context) {
  DrillDown::Kept kept = DrillDown::ExcludeWithin(*hits_, lines_, other_lines, context);
  std::optional<std::vector<std::string>> texts;
  if (texts_) texts = InvestigationEngine::Subsequence(*hits_, *texts_, kept.Hits);
  SetHits(std::move(kept.Hits), std::move(kept.Lines), std::move(texts));
}

// Narrows the present hits in one of three ways, cheapest first: the scan made in advance, the
// texts in memory, or the source read again around the hits. The context is that of the search
// before, not of this stage.
void InvestigationRun::LaterSearch(const GrepStage& stage, const core::SearchOptions& options) {
  const int32_t context = previous_context_;
  bool truncated = false;

  if (joined_ && joined_index_ == index_ && context > 0) {
    ScanHits joined = std::move(*joined_);
    // Moving out of an optional leaves it filled, so it is cleared to keep the used scan from
    // being taken again.
    joined_.reset();
    if (!stage.Invert) {
      // The scan in advance found hits in the whole source; those outside the context of the
      // present lines are dropped here.
      const std::vector<size_t> kept = InvestigationEngine::WithinWindows(lines_, joined.Lines, context);
      std::vector<int64_t> hits, lines;
      std::optional<std::vector<std::string>> texts;
      if (joined.Texts) texts.emplace();
      for (size_t i : kept) {
        hits.push_back(joined.Offsets[i]);
        lines.push_back(joined.Lines[i]);
        if (texts) texts->push_back(std::move((*joined.Texts)[i]));
      }
      SetHits(std::move(hits), std::move(lines), std::move(texts));
    } else {
      KeepWithoutNearby(joined.Lines, context);
    }
    // The scan in advance ran under the join ceiling, so this stage's own limit is applied after
    // narrowing.
    truncated = CutToLimit(options);
    timing_.Read = StageRead::Joined;
    timing_.Context = context;
    // The full search made in advance was this stage's.
    timing_.HeadOnlyLines = joined.HeadOnlyLines;
  } else if (std::optional<NarrowResult> narrowed = DrillDown::NarrowByTexts(
                 *hits_, &lines_, texts_ ? &*texts_ : nullptr, context, document_.Encoding(), options,
                 stage.Invert, cancel_)) {
    truncated = narrowed->Truncated;
    SetHits(std::move(narrowed->Hits), std::move(narrowed->Lines), std::move(narrowed->Texts));
    timing_.Read = StageRead::Texts;
  } else {
    // Records why the texts did not serve. With context, a match may lie on a neighbouring line
    // whose text is not held.
    timing_.Reason = context >= 1 ? RereadReason::Context
                                  : (texts_ ? RereadReason::Unsupported : RereadReason::NoTexts);
    const std::vector<BlockRange> ranges =
        DrillDown::BlockRangesWithLines(*reader_, lines_, context, total_lines_, text_end_, {}, cancel_);
    timing_.Read = StageRead::Ranges;
    timing_.Context = context;
    timing_.RangeCount = static_cast<int64_t>(ranges.size());
    for (const BlockRange& r : ranges) timing_.RangeBytes += r.End - r.Start;
    // The lines to exclude are all found, whatever the limit; the limit
    // then applies to the lines kept.
    core::SearchOptions scan_options = options;
    if (stage.Invert) scan_options.MaxHits = std::nullopt;
    // An inverted search uses just the line numbers of what it finds, so it is given no budget for
    // texts.
    ScanHits scan = ParallelSearchService::ScanRangesAsync(*scan_source_, ranges, document_.Encoding(), scan_options,
                                                           shards_, stage.Invert ? 0 : text_budget_, cancel_);
    timing_.HeadOnlyLines = scan.HeadOnlyLines;
    if (!stage.Invert) {
      truncated = scan.Truncated;
      SetHits(std::move(scan.Offsets), std::move(scan.Lines), std::move(scan.Texts));
    } else {
      KeepWithoutNearby(scan.Lines, context);
      truncated = CutToLimit(options);
    }
  }
  // The stage's flag is replaced by each search for its snapshot, while the other two stay set
  // once any search was truncated.
  stage_truncated_ = truncated;
  truncated_ = truncated_ || truncated;
  hit_limit_reached_ = hit_limit_reached_ || truncated;
}

void InvestigationRun::AfterSearch(const GrepStage& stage) {
  // Hits from the collection arrive here unfiltered. For a scan that already skipped these lines,
  // this pass changes nothing.
  if (index_ == 0 && skip_line_) {
    std::vector<int64_t> hits, lines;
    std::optional<std::vector<std::string>> texts;
    if (texts_) texts.emplace();
    for (size_t i = 0; i < hits_->size(); ++i) {
      if (skip_line_(lines_[i])) continue;
      hits.push_back((*hits_)[i]);
      lines.push_back(lines_[i]);
      if (texts) texts->push_back(std::move((*texts_)[i]));
    }
    SetHits(std::move(hits), std::move(lines), std::move(texts));
  }
  // The same value serves two ends: previous_context_ widens the next search, while
  // output_context_ goes to the result unless a later stage clears it.
  previous_context_ = output_context_ = stage.Context;
  if (snapshots_) {
    // Copies, since the next stage still needs the lists.
    snapshot_.Hits = *hits_;
    snapshot_.Lines = lines_;
    snapshot_.Truncated = stage_truncated_;
  }
}

}  // namespace tarnik::qor::investigation
