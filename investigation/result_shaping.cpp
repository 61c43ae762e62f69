// The stages that reshape a result rather than search: head, tail, sort,
// tally, seq (with or without a following range), range, mask and format.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "engine/pipeline_rules.h"
#include "investigation/investigation_run.h"
#include "investigation/line_map.h"
#include "investigation/range_blocks.h"
#include "investigation/record_formatter.h"
#include "investigation/sequence_search.h"
#include "investigation/tally.h"
#include "investigation/text_stages.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"

namespace tarnik::qor::investigation {

namespace {

// The first (head) or last (tail) `count` items.
template <typename T>
void Keep(std::vector<T>& items, int32_t count, bool head) {
  // A negative count becomes 0 and a count above the size keeps everything: of 3 items, 5 keeps 3
  // and -2 keeps none.
  const size_t n = std::min(items.size(), static_cast<size_t>(std::max(count, 0)));
  if (head)
    items.resize(n);
  else
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(n));
}

// Shared by Sort and Uniq, so a bad key pattern ends either stage with the same ArgumentError,
// carrying the Japanese message.
CompiledTally CompileKey(const std::string& pattern, const RunContext& context) {
  TallyCompileResult compiled = Tally::TryCompile(pattern, context);
  if (!compiled.Ok) throw ArgumentError(compiled.Error.ja);
  return compiled.Compiled;
}

}  // namespace

// The As<> results are dereferenced unchecked, so Kind() must agree with the stage's real type.
void InvestigationRun::RunShaping(const PipelineStage& stage) {
  switch (stage.Kind()) {
    case StageKind::Head: HeadOrTail(stage.As<HeadStage>()->Count, true); break;
    case StageKind::Tail: HeadOrTail(stage.As<TailStage>()->Count, false); break;
    case StageKind::Sort: Sort(*stage.As<SortStage>()); break;
    case StageKind::Uniq: Uniq(*stage.As<UniqStage>()); break;
    case StageKind::Seq: Seq(*stage.As<SeqStage>()); break;
    case StageKind::Format: Format(*stage.As<FormatStage>()); break;
    // The seq stage before a range built its blocks; masks apply to output.
    case StageKind::Range:
    case StageKind::Mask:
    case StageKind::Grep: break;
  }
}

// Cuts whichever collection shape_ names as the current result. Collections that run in parallel
// get the same cut, so that one index still means the same item in each of them.
void InvestigationRun::HeadOrTail(int32_t count, bool head) {
  switch (shape_) {
    case PipelineShape::Ranking: Keep(ranking_, count, head); return;
    case PipelineShape::Records: Keep(records_, count, head); return;
    case PipelineShape::Sequences: Keep(sequences_, count, head); return;
    case PipelineShape::Blocks:
      // The hit lines of the blocks are not cut.
      Keep(blocks_, count, head);
      // block_bytes_ is matched to blocks_ by index when it is present.
      if (block_bytes_) Keep(*block_bytes_, count, head);
      return;
    default: break;
  }
  if (hits_) {
    Keep(*hits_, count, head);
    Keep(lines_, count, head);
    if (texts_) Keep(*texts_, count, head);
  } else {
    // No search yet: the first or last lines of the input.
    std::vector<int64_t> lines;
    const auto wanted = static_cast<size_t>(std::max(count, 0));
    for (int64_t k = 0; lines.size() < wanted && k < total_lines_; ++k) {
      // Checked every 65,536 lines, since a long run of skipped lines can keep the loop going far
      // beyond the count.
      if ((k & 0xFFFF) == 0) cancel_.ThrowIfCancelled();
      const int64_t line = head ? k : total_lines_ - 1 - k;
      if (!skip_line_ || !skip_line_(line)) lines.push_back(line);
    }
    if (!head) std::reverse(lines.begin(), lines.end());
    std::vector<int64_t> offsets = reader_->LinesToOffsets(lines, {}, cancel_);
    SetHits(std::move(offsets), std::move(lines), std::nullopt);
  }
  if (snapshots_) {
    snapshot_.Hits = *hits_;
    snapshot_.Lines = lines_;
    snapshot_.Truncated = stage_truncated_;
  }
}

// A ranking is reordered in place. Otherwise the hits are ordered by a key taken from their line
// text, and offsets, lines and kept texts must all move together.
void InvestigationRun::Sort(const SortStage& stage) {
  if (shape_ == PipelineShape::Ranking) {
    if (stage.Key == "value") {
      std::stable_sort(ranking_.begin(), ranking_.end(),
                       [](const TallyEntry& a, const TallyEntry& b) { return a.Value < b.Value; });
    } else {
      // Any key other than "value" means highest count first, with ties by ascending value: a:2,
      // c:5, b:5 becomes b, c, a.
      std::stable_sort(ranking_.begin(), ranking_.end(), [](const TallyEntry& a, const TallyEntry& b) {
        return a.Count != b.Count ? a.Count > b.Count : a.Value < b.Value;
      });
    }
    return;
  }
  // Without an earlier search there is nothing to sort, so the stage works on an empty hit list;
  // it does not take the input's lines as head and tail do.
  if (!hits_) hits_.emplace();
  const CompiledTally key = CompileKey(stage.Key, context_);
  const std::vector<OffsetLine> order =
      TextStages::SortByKey(*reader_, *hits_, lines_, *key, {}, cancel_, texts_ ? &*texts_ : nullptr);
  // The sorted order carries only offsets and lines, so the texts are found through each offset's
  // old index. This must come before hits_ is overwritten below. Hits 10, 40, 70 sorted to 70, 10,
  // 40 take texts 2, 0, 1. Offsets must be distinct, because each text is moved out once.
  if (texts_) {
    std::unordered_map<int64_t, size_t> position;
    position.reserve(hits_->size());
    for (size_t i = 0; i < hits_->size(); ++i) position.emplace((*hits_)[i], i);
    std::vector<std::string> texts;
    texts.reserve(order.size());
    for (const OffsetLine& e : order) texts.push_back(std::move((*texts_)[position.at(e.Offset)]));
    texts_ = std::move(texts);
  }
  // Overwrites in place without resizing, so the order must hold exactly one entry per hit.
  for (size_t i = 0; i < order.size(); ++i) {
    (*hits_)[i] = order[i].Offset;
    lines_[i] = order[i].Line;
  }
  sorted_ = true;
  if (snapshots_) {
    snapshot_.Hits = *hits_;
    snapshot_.Lines = lines_;
  }
}

// Turns the current result into a ranking, taking the lines from the cheapest source at hand: a
// tally already counted, the blocks' lines, the kept texts, or a read of the hit lines.
void InvestigationRun::Uniq(const UniqStage& stage) {
  const CompiledTally key = CompileKey(stage.KeyPattern, context_);
  TallyResult result;
  // SearchAndTally leaves this when it counted during the search. It has to be tried first, since
  // the hit lists may then be empty although lines matched. The reset keeps a later tally stage
  // from using it again.
  if (counted_tally_) {
    result = std::move(*counted_tally_);
    counted_tally_.reset();
  } else if (shape_ == PipelineShape::Blocks) {
    auto [lines, texts] = InvestigationEngine::ReadBlockLines(*reader_, blocks_, cancel_);
    result = Tally::Run(texts, *key, Tally::kAll, kTallyCap, cancel_);
  } else if (texts_) {
    result = Tally::Run(*texts_, *key, Tally::kAll, kTallyCap, cancel_);
  } else {
    // A copy, so hits_ stays as it is; with no search before, the list is empty.
    auto offsets = std::make_shared<const std::vector<int64_t>>(hits_ ? *hits_ : std::vector<int64_t>{});
    result = Tally::Run(*reader_, std::move(offsets), *key, Tally::kAll, kTallyCap, {}, cancel_);
  }
  // Copied, not moved, because the snapshot below takes the whole result.
  ranking_ = result.Top;
  ranking_total_ = result.TotalMatches;
  // Or-ed in, so a cut made by an earlier stage stays reported.
  truncated_ = truncated_ || result.Truncated;
  tally_limit_reached_ = tally_limit_reached_ || result.Truncated;
  shape_ = PipelineShape::Ranking;
  if (snapshots_) snapshot_.Tally = std::move(result);
}

// Gives one result per word, in word order; Seq relies on that index to tell the words apart.
std::vector<ScanHits> InvestigationRun::ScanWords(const std::vector<std::string>& words,
                                                  std::optional<int32_t> limit) {
  // Without a hit limit one read of the text serves every word; with one,
  // each word's search stops at its own limit.
  if (!limit || *limit <= 0) {
    // A missing, zero or negative limit counts as none. When the shared scan gives no result, the
    // loop below searches word by word.
    if (auto together = ParallelSearchService::ScanWordsAsync(*scan_source_, document_.BomLength(),
                                                              document_.Encoding(), words, shards_, line_of_, cancel_,
                                                              context_.Search))
      return std::move(*together);
  }
  std::vector<ScanHits> scans;
  scans.reserve(words.size());
  for (const std::string& word : words) {
    // The two false flags make each word literal text with its case respected.
    const core::SearchOptions options{word, false, false, limit, context_.Search};
    scans.push_back(ParallelSearchService::ScanAsync({.Source = *scan_source_,
                                                      .Start = document_.BomLength(),
                                                      .Encoding = document_.Encoding(),
                                                      .Options = options,
                                                      .Shards = shards_,
                                                      .Lines = line_of_,
                                                      .Cancel = cancel_}));
  }
  return scans;
}

// Builds blocks when a range stage comes next, otherwise sequences of line numbers. In both cases
// the words are looked for only in the hit lines if a search came before, and in the whole text if
// not.
void InvestigationRun::Seq(const SeqStage& stage) {
  const std::vector<std::string>& words = stage.Words;
  // Looks one stage ahead; that range stage then does nothing when its own turn comes.
  const auto* range =
      index_ + 1 < spec_.Stages.size() ? spec_.Stages[index_ + 1]->As<RangeStage>() : nullptr;
  const std::vector<std::string>* texts = texts_ ? &*texts_ : nullptr;

  if (range != nullptr) {
    std::vector<std::vector<int64_t>> word_lines;
    if (hits_) {
      word_lines = TextStages::WordLines(*reader_, *hits_, lines_, words, cancel_, texts);
    } else {
      // 0 lifts the hit limit, so that no closing word is lost behind a cut.
      for (ScanHits& scan : ScanWords(words, 0)) {
        std::sort(scan.Lines.begin(), scan.Lines.end());
        word_lines.push_back(std::move(scan.Lines));
      }
      timing_.Read = StageRead::FullScan;
    }
    RangeBlocks::Result built = RangeBlocks::Build(word_lines, range->MaxLines, part_of_);
    if (skip_line_) {
      // A block goes when its first or last line is skipped; skipped lines in between do not
      // matter.
      std::erase_if(built.Blocks,
                    [&](const LineBlock& b) { return skip_line_(b.First) || skip_line_(b.Last); });
    }
    if (built.Unclosed > 0) {
      const std::string u = FormatN0(built.Unclosed);
      notices_.push_back({"閉じていない開始が " + u + " 個あります（ブロックにしていません）",
                          u + " start(s) were never closed (not made into blocks)"});
    }
    if (built.TooLong > 0) {
      const std::string t = FormatN0(built.TooLong), m = FormatN0(range->MaxLines);
      notices_.push_back({m + " 行を超えても閉じなかった開始が " + t + " 個あります（--range-max で上限を変えられます）",
                          t + " start(s) were not closed within " + m + " lines (change it with --range-max)"});
    }
    blocks_ = std::move(built.Blocks);
    // Bytes and hit lines kept for earlier blocks would not match the new ones by index.
    block_bytes_.reset();
    block_hit_lines_.clear();
    SetHits({}, {}, std::nullopt);
    shape_ = PipelineShape::Blocks;
    return;
  }

  if (hits_) {
    std::vector<std::vector<OffsetLine>> found =
        TextStages::Sequences(*reader_, *hits_, lines_, words, {}, cancel_, texts);
    sequences_.clear();
    for (const auto& pairs : found) {
      std::vector<int64_t> lines;
      lines.reserve(pairs.size());
      for (const OffsetLine& p : pairs) lines.push_back(p.Line);
      sequences_.push_back(std::move(lines));
    }
    if (snapshots_) snapshot_.Sequences = std::move(found);
  } else {
    // The limit applies to each word separately, and one cut list marks the whole result as
    // truncated.
    std::vector<ScanHits> scans = ScanWords(words, hit_limit_);
    std::vector<std::vector<int64_t>> offsets;
    for (ScanHits& scan : scans) {
      truncated_ = truncated_ || scan.Truncated;
      hit_limit_reached_ = hit_limit_reached_ || scan.Truncated;
      // Copied, because the scans are still needed below to turn offsets back into lines.
      offsets.push_back(scan.Offsets);
    }
    sequences_.clear();
    for (const SequenceMatch& m : SequenceSearch::Run(offsets, 0)) {
      std::vector<int64_t> lines;
      lines.reserve(m.Positions.size());
      bool skipped = false;
      for (size_t w = 0; w < m.Positions.size(); ++w) {
        const std::vector<int64_t>& own = scans[w].Offsets;
        // Chains hold offsets, so the index is found by binary search, which needs ascending
        // offsets. With offsets 12, 80, 200, position 80 gives index 1 and so Lines[1].
        const auto at = static_cast<size_t>(std::lower_bound(own.begin(), own.end(), m.Positions[w]) - own.begin());
        const int64_t line = scans[w].Lines[at];
        skipped = skipped || (skip_line_ && skip_line_(line));
        lines.push_back(line);
      }
      // One skipped line drops the whole sequence.
      if (!skipped) sequences_.push_back(std::move(lines));
    }
    timing_.Read = StageRead::FullScan;
  }
  shape_ = PipelineShape::Sequences;
}

// Runs the source search's expression again over each line's text to fill the template; a line may
// give several records or none.
void InvestigationRun::Format(const FormatStage& stage) {
  const GrepStage* source = PipelineRules::FormatSource(spec_, static_cast<int32_t>(index_));
  if (source == nullptr) throw ArgumentError("-format の前に、( ) のある正規表現の検索を書いてください");
  const RecordFormatter formatter(stage.Template, source->Pattern, source->IgnoreCase, false, stage.All);

  std::vector<int64_t> lines;
  std::vector<std::vector<FormatRecord>> per_line;
  if (shape_ == PipelineShape::Blocks) {
    auto [block_lines, texts] = InvestigationEngine::ReadBlockLines(*reader_, blocks_, cancel_);
    lines = std::move(block_lines);
    per_line = MapTexts(texts, [&](std::string_view text) { return formatter.Extract(0, text); }, cancel_);
  } else {
    // Without a search both lists stay empty and no records result.
    if (hits_) lines = lines_;
    const std::vector<int64_t> none;
    per_line = MapLines(*reader_, hits_ ? *hits_ : none, texts_ ? &*texts_ : nullptr,
                        [&](std::string_view text) { return formatter.Extract(0, text); }, cancel_);
  }
  records_.clear();
  for (size_t i = 0; i < per_line.size(); ++i) {
    for (FormatRecord& record : per_line[i]) {
      // Extract was given 0 because its callback sees only the text. The real number is set here,
      // which needs lines and per_line to share their index.
      record.Line = lines[i];
      records_.push_back(std::move(record));
    }
  }
  shape_ = PipelineShape::Records;
}

}  // namespace tarnik::qor::investigation
