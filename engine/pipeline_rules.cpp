/*
 * Checks that the stages of a search pipeline can follow one another, and words the refusal in
 * Japanese and English when they cannot. The state carried along is the shape of the data, which
 * starts as plain lines; each stage either accepts the current shape and names the next one, or
 * refuses it. Validate walks the stages in order, feeding each accepted shape into the next call
 * of Apply, and stops at the first refusal. It then adds the rules that need to see other stages,
 * which Apply cannot judge from one shape and one index.
 */
#include "engine/pipeline_rules.h"

#include <algorithm>

#include "core/search/regex.h"
#include "core/search/regex_dialect.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

// The tail of a refusal in both languages, appended to a prefix naming the stage. Each text brings
// its own leading colon, so Refuse adds no punctuation.
struct Suffix {
  const char* ja;
  const char* en;
};

constexpr Suffix kSort = {
    ": 並べ替えた後には書けません（位置順に戻ってしまい、並べ替えが消えます）。検索・-seq は -sort より前に書いてください",
    ": cannot follow -sort (it works on file order, so the sort would be lost). Put searches and -seq before -sort"};
constexpr Suffix kContext = {": -range のあとには -C を書けません", ": -C cannot follow -range"};
constexpr Suffix kAfterFormat = {": -format のあとには -head / -tail だけ書けます",
                                 ": only -head / -tail can follow -format"};
// Used both when the shape is not a list of sequences and when another stage stands between -seq
// and -range.
constexpr Suffix kRangePlace = {": -range は -seq の直後に書いてください（例: -seq 開始,終了 -range）",
                                ": -range must come right after -seq (e.g. -seq start,end -range)"};
constexpr Suffix kTallyFirst = {": 先に検索語を書いてください（ファイル全体の集計は受け付けません）",
                                ": put a search term first (tallying the whole file is not supported)"};
constexpr Suffix kAfterRange = {": -range のあとには書けません", ": cannot follow -range"};
constexpr Suffix kCountValue = {": count / value で並べられるのは -uniq の後だけです",
                                ": count / value only apply after -uniq"};
constexpr Suffix kSortFirst = {": 先に検索語を書いてください（ファイル全体の並べ替えは受け付けません）",
                               ": put a search term first (sorting the whole file is not supported)"};
constexpr Suffix kSortRanking = {": -uniq の後は count（件数順）か value（値順）で並べてください",
                                 ": after -uniq, sort by count or value"};
constexpr Suffix kSeqWords = {": -seq には語を2つ以上カンマで並べてください（例: -seq login,timeout）",
                              ": -seq needs two or more comma-separated words"};
constexpr Suffix kMaskRanking = {
    ": 集計（-uniq）の値は伏せられません（伏せたいときは -uniq の前に -format を使ってください）",
    ": tally values cannot be masked (use -format before -uniq to change them)"};
constexpr Suffix kFormatFirst = {": -format の前に、( ) のある正規表現の検索を書いてください",
                                 ": put a regex search with ( ) groups before -format"};

const char* ShapeJa(PipelineShape shape) {
  switch (shape) {
    case PipelineShape::Lines: return "行集合";
    case PipelineShape::SortedLines: return "並べ替えた行集合";
    case PipelineShape::Ranking: return "ランキング（-uniq の結果）";
    case PipelineShape::Sequences: return "流れの一覧（-seq の結果）";
    case PipelineShape::Blocks: return "ブロック（-range の結果）";
    case PipelineShape::Records: return "レコード";
  }
  // Reached only for a value outside the enumerators, as every case above returns.
  return "";
}

const char* ShapeEn(PipelineShape shape) {
  switch (shape) {
    case PipelineShape::Lines: return "a set of lines";
    case PipelineShape::SortedLines: return "a sorted set of lines";
    case PipelineShape::Ranking: return "a ranking (the result of -uniq)";
    case PipelineShape::Sequences: return "a list of sequences (the result of -seq)";
    case PipelineShape::Blocks: return "blocks (the result of -range)";
    case PipelineShape::Records: return "records";
  }
  return "";
}

// Stage indexes count from 0 and the messages from 1, so index 0 is shown as stage 1.
std::string PrefixJa(const PipelineStage& stage, int32_t index) {
  return std::to_string(index + 1) + " 段目（" + stage.Describe() + "）";
}

std::string PrefixEn(const PipelineStage& stage, int32_t index) {
  return "stage " + std::to_string(index + 1) + " (" + stage.Describe() + ")";
}

PipelineRuleResult Ok(PipelineShape shape) { return {std::nullopt, shape}; }

// The shape handed back with a refusal is the one the stage was given, not a new one.
PipelineRuleResult Refuse(PipelineShape shape, const PipelineStage& stage, int32_t index, const Suffix& suffix) {
  return {MessagePair{PrefixJa(stage, index) + suffix.ja, PrefixEn(stage, index) + suffix.en}, shape};
}

PipelineRuleResult General(PipelineShape shape, const PipelineStage& stage, int32_t index) {
  return {MessagePair{PrefixJa(stage, index) + ": " + ShapeJa(shape) + " には使えません",
                     PrefixEn(stage, index) + " cannot be applied to " + ShapeEn(shape)},
          shape};
}

// An exact, case-sensitive match. Sorting a ranking requires one of these keys, while sorting
// lines refuses them.
bool IsCountOrValue(const std::string& key) { return key == "count" || key == "value"; }

}  // namespace

PipelineRuleResult PipelineRules::Apply(PipelineShape shape, const PipelineStage& stage, int32_t index) {
  const bool first = index == 0;
  // Only head and tail may follow a format stage, whatever the stage is.
  if (shape == PipelineShape::Records && !stage.Is<HeadStage>() && !stage.Is<TailStage>() &&
      !stage.Is<MaskStage>() && !stage.Is<RangeStage>())
    return Refuse(shape, stage, index, kAfterFormat);
  // Of the stages after a format, only head, tail, mask and range get this far. Range is let
  // through so that its refusal speaks of its proper place.
  switch (stage.Kind()) {
    case StageKind::Grep: {
      const auto& grep = *stage.As<GrepStage>();
      switch (shape) {
        case PipelineShape::Lines: return Ok(PipelineShape::Lines);
        case PipelineShape::SortedLines: return Refuse(shape, stage, index, kSort);
        case PipelineShape::Blocks:
          // Blocks can be searched further, but not with context lines around the hits.
          return grep.Context < 1 ? Ok(PipelineShape::Blocks) : Refuse(shape, stage, index, kContext);
        default: return General(shape, stage, index);
      }
    }
    case StageKind::Head:
    // Cutting a result short never changes its shape, so these are accepted everywhere.
    case StageKind::Tail: return Ok(shape);
    case StageKind::Uniq:
      switch (shape) {
        case PipelineShape::Lines:
        case PipelineShape::SortedLines:
          // Only the position is tested, so any earlier stage, even a head, lets the tally
          // through.
          return first ? Refuse(shape, stage, index, kTallyFirst) : Ok(PipelineShape::Ranking);
        case PipelineShape::Blocks: return Ok(PipelineShape::Ranking);
        default: return General(shape, stage, index);
      }
    case StageKind::Sort: {
      const auto& sort = *stage.As<SortStage>();
      switch (shape) {
        case PipelineShape::Lines:
        case PipelineShape::SortedLines:
          // The position is checked before the key, so a first stage sorting by count is told to
          // add a search term.
          if (first) return Refuse(shape, stage, index, kSortFirst);
          if (IsCountOrValue(sort.Key)) return Refuse(shape, stage, index, kCountValue);
          return Ok(PipelineShape::SortedLines);
        case PipelineShape::Ranking:
          return IsCountOrValue(sort.Key) ? Ok(PipelineShape::Ranking) : Refuse(shape, stage, index, kSortRanking);
        case PipelineShape::Blocks: return Refuse(shape, stage, index, kAfterRange);
        default: return General(shape, stage, index);
      }
    }
    case StageKind::Seq:
      switch (shape) {
        case PipelineShape::Lines:
          return stage.As<SeqStage>()->Words.size() >= 2 ? Ok(PipelineShape::Sequences)
                                                          : Refuse(shape, stage, index, kSeqWords);
        case PipelineShape::SortedLines: return Refuse(shape, stage, index, kSort);
        case PipelineShape::Blocks: return Refuse(shape, stage, index, kAfterRange);
        default: return General(shape, stage, index);
      }
    case StageKind::Range:
      // Head and tail keep the sequences shape, so this alone accepts -seq, -head, -range;
      // Validate refuses that order.
      return shape == PipelineShape::Sequences ? Ok(PipelineShape::Blocks) : Refuse(shape, stage, index, kRangePlace);
    case StageKind::Mask:
      return shape == PipelineShape::Ranking ? Refuse(shape, stage, index, kMaskRanking) : Ok(shape);
    case StageKind::Format:
      switch (shape) {
        case PipelineShape::Lines:
        case PipelineShape::SortedLines:
        case PipelineShape::Blocks:
          return first ? Refuse(shape, stage, index, kFormatFirst) : Ok(PipelineShape::Records);
        default: return General(shape, stage, index);
      }
  }
  return General(shape, stage, index);
}

// A pattern rejected with an ArgumentError counts as having no groups, so callers need no error
// handling for it. Other exceptions pass through.
int32_t PipelineRules::GroupCountOf(const std::string& pattern) {
  try {
    core::Regex regex(core::RegexDialect::Normalize(pattern));
    return regex.GroupCount();
  } catch (const ArgumentError&) {
    return 0;
  }
}

// Finds the search whose groups a format at `index` draws on, or null. The result points into
// `spec`, so it must not outlive the stages there.
const GrepStage* PipelineRules::FormatSource(const PipelineSpec& spec, int32_t index) {
  // The clamp allows an index past the end, which then starts from the last stage.
  for (int32_t i = std::min<int32_t>(index, static_cast<int32_t>(spec.Stages.size())) - 1; i >= 0; --i) {
    const GrepStage* grep = spec.Stages[static_cast<size_t>(i)]->As<GrepStage>();
    // An inverted search keeps the lines that do not match, so it has no group text to offer.
    if (!grep || !grep->Regex || grep->Invert) continue;
    // The nearest regex search decides alone: if it has no groups the answer is null, even when an
    // earlier one has some.
    return GroupCountOf(grep->Pattern) > 0 ? grep : nullptr;
  }
  return nullptr;
}

// An empty pipeline is valid and leaves the shape as plain lines.
PipelineRuleResult PipelineRules::Validate(const PipelineSpec& spec) {
  PipelineShape shape = PipelineShape::Lines;
  for (size_t i = 0; i < spec.Stages.size(); ++i) {
    const PipelineStage& stage = *spec.Stages[i];
    const int32_t index = static_cast<int32_t>(i);
    PipelineRuleResult applied = Apply(shape, stage, index);
    if (!applied.Ok()) return applied;
    if (stage.Is<RangeStage>() && (i == 0 || !spec.Stages[i - 1]->Is<SeqStage>()))
      return Refuse(shape, stage, index, kRangePlace);
    if (stage.Is<FormatStage>() && FormatSource(spec, index) == nullptr)
      return {MessagePair{"-format の前に、( ) のある正規表現の検索を書いてください（-E）",
                          "Put a regex search with ( ) groups (-E) before -format"},
              shape};
    shape = applied.Shape;
  }
  // A mask before -uniq passes its own step, because the shape is still lines there; only the
  // final shape shows the conflict. Once a ranking is made no accepted stage turns it into
  // anything else, so looking at the end is enough.
  if (shape == PipelineShape::Ranking) {
    for (const StagePtr& stage : spec.Stages)
      if (stage->Is<MaskStage>())
        return {MessagePair{"集計（-uniq）の値は伏せられません（伏せたいときは -uniq の前に -format を使ってください）",
                            "Tally values cannot be masked (use -format before -uniq to change them)"},
                PipelineShape::Ranking};
  }
  return Ok(shape);
}

}  // namespace tarnik::qor
