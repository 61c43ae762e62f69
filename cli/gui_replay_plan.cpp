/*
 * Divides a parsed pipeline into what the viewer replays, what it takes over next and what it
 * leaves aside. From first separates masks and a format stage from the ordered core, then moves
 * one cursor through the core: leading searches, heads and tails, then at most one further stage
 * or seq-range pair, and what remains goes to Skipped. The format stage is settled last, because
 * that depends on the last replayed stage and on what was taken over. Equality and ToString follow
 * the stage pointers to their values.
 */
#include "cli/gui_replay_plan.h"

#include <algorithm>

#include "investigation/record_formatter.h"
#include "core/search/search_service.h"
#include "investigation/search_patterns.h"

namespace tarnik::qor::cli {
namespace {

using namespace investigation;

// The cast itself checks nothing; the Is test in front of it makes it valid. Null or another kind
// of stage gives null.
template <typename T>
std::shared_ptr<const T> StageAs(const StagePtr& stage) {
  return stage && stage->Is<T>() ? std::static_pointer_cast<const T>(stage) : nullptr;
}

// Two nulls are equal through the pointer comparison; a single null fails before anything is
// dereferenced.
template <typename P>
bool SameStage(const P& a, const P& b) {
  return a == b || (a && b && *a == *b);
}

// With both ends given, std::equal reports lists of different length as unequal instead of reading
// past the shorter one.
template <typename P>
bool SameStages(const std::vector<P>& a, const std::vector<P>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const P& x, const P& y) { return SameStage(x, y); });
}

// An absent list differs from an empty one, as From uses both for Masks.
template <typename P>
bool SameStages(const std::optional<std::vector<P>>& a, const std::optional<std::vector<P>>& b) {
  return a.has_value() == b.has_value() && (!a || SameStages(*a, *b));
}

template <typename P>
std::string StageText(const P& stage) {
  return stage ? stage->ToString() : "null";
}

template <typename P>
std::string StagesText(const std::vector<P>& stages) {
  std::string text = "[";
  for (size_t i = 0; i < stages.size(); ++i) text += (i ? ", " : "") + StageText(stages[i]);
  return text + "]";
}

template <typename P>
std::string StagesText(const std::optional<std::vector<P>>& stages) {
  return stages ? StagesText(*stages) : "null";
}

// A core stage with its place in the whole pipeline.
struct Placed {
  StagePtr Stage;
  // Position in spec.Stages with masks and formats counted, so in {search, format, head} the head
  // has 2, not 1.
  int32_t Index;
};

}  // namespace

GuiReplayPlan GuiReplayPlan::From(const PipelineSpec& spec, std::optional<int32_t> max_hits) {
  GuiReplayPlan plan;
  std::vector<std::shared_ptr<const MaskStage>> masks;
  std::shared_ptr<const FormatStage> format;
  std::vector<Placed> core;
  for (size_t i = 0; i < spec.Stages.size(); ++i) {
    const StagePtr& stage = spec.Stages[i];
    if (auto mask = StageAs<MaskStage>(stage)) {
      masks.push_back(std::move(mask));
    } else if (auto candidate = StageAs<FormatStage>(stage)) {
      if (!format) format = std::move(candidate);
    } else {
      core.push_back({stage, static_cast<int32_t>(i)});
    }
  }

  // A pipeline that starts with a seq-range pair is replayed from a search
  // for any of its words.
  if (core.size() > 1) {
    const auto seq = StageAs<SeqStage>(core[0].Stage);
    if (seq && !seq->Words.empty() && core[1].Stage->Is<RangeStage>()) {
      std::string pattern;
      for (size_t w = 0; w < seq->Words.size(); ++w) {
        // Each word is escaped before joining, so a bar inside a word stays literal: "a.b" and
        // "e|f" give a\.b|e\|f.
        pattern += (w ? "|" : "") + core::SearchService::Escape(seq->Words[w]);
      }
      // The seq and range shift one place in core but keep their own pipeline indices.
      core.insert(core.begin(), {MakeStage<GrepStage>(pattern, GrepStage::Options{.Regex = true}), -1});
    }
  }

  // Masks stays absent on this path, and Skipped holds the core first, then the masks, then the
  // format, whatever their order in the pipeline.
  if (core.empty() || !core[0].Stage->Is<GrepStage>()) {
    for (const Placed& p : core) plan.Skipped.push_back(p.Stage);
    for (const auto& mask : masks) plan.Skipped.push_back(mask);
    if (format) plan.Skipped.push_back(format);
    return plan;
  }

  size_t i = 0;
  // Ends at the first stage of another kind or once eight are replayed; a ninth search then goes
  // to Skipped, while a tally in that place can still be taken over.
  for (; i < core.size() && plan.Stages.size() < kMaxReplayed; ++i) {
    const StagePtr& stage = core[i].Stage;
    CommandStage command;
    if (const auto* grep = stage->As<GrepStage>()) {
      command.Options = SearchPatterns::OptionsOf(*grep, max_hits);
      command.ContextN = grep->Context;
      command.Invert = grep->Invert;
    } else if (const auto* head = stage->As<HeadStage>()) {
      command.Limit = CommandLimit{false, head->Count};
    } else if (const auto* tail = stage->As<TailStage>()) {
      command.Limit = CommandLimit{true, tail->Count};
    } else {
      break;
    }
    plan.Stages.push_back(std::move(command));
    plan.StageIndices.push_back(core[i].Index);
  }

  if (i < core.size()) {
    const StagePtr& stage = core[i].Stage;
    const bool range_follows = i + 1 < core.size() && core[i + 1].Stage->Is<RangeStage>();
    if (const auto* uniq = stage->As<UniqStage>()) {
      plan.TallyKey = uniq->KeyPattern;
      plan.NextIndex = core[i].Index;
      ++i;
    } else if (stage->Is<SeqStage>() && !range_follows) {
      plan.TextStage = stage;
      plan.NextIndex = core[i].Index;
      ++i;
    } else if (stage->Is<SeqStage>()) {
      plan.TextStage = stage;
      plan.Range = StageAs<RangeStage>(core[i + 1].Stage);
      plan.NextIndex = core[i].Index;
      i += 2;
      // Present even when no filter follows, which tells a seq-range pair from a lone seq.
      plan.BlockFilters.emplace();
      for (; i < core.size(); ++i) {
        auto grep = StageAs<GrepStage>(core[i].Stage);
        // Inverted searches pass. The first stage that does not fit ends the list, and a plain
        // search after it is skipped too.
        if (!grep || grep->Regex || grep->IgnoreCase || grep->Word) break;
        plan.BlockFilters->push_back(std::move(grep));
      }
    } else if (const auto* sort = stage->As<SortStage>(); sort != nullptr && sort->Key != "count" &&
                                                             sort->Key != "value") {
      // A sort by count or value does not get here; the cursor stays on it and it ends up in
      // Skipped.
      plan.TextStage = stage;
      plan.NextIndex = core[i].Index;
      ++i;
    }
  }
  for (; i < core.size(); ++i) plan.Skipped.push_back(core[i].Stage);

  if (format) {
    // Stages has at least one entry here, since the core starts with a search.
    const CommandStage& last = plan.Stages.back();
    // Formatting needs the groups of a regex search as the last replayed stage. A format written
    // before a head is refused as well, because the head is then last and has a Limit.
    const bool keep = !last.Limit && last.Options.UseRegex &&
                      RecordFormatter::GroupCount(last.Options.Pattern) >= 1 && !plan.TallyKey &&
                      (!plan.TextStage || plan.Range) && !format->All;
    if (keep) {
      plan.Format = format;
    } else {
      plan.Skipped.push_back(format);
    }
  }
  // Set even when empty; masks of a replayable plan are kept here and not in Skipped.
  plan.Masks = std::move(masks);
  return plan;
}

bool GuiReplayPlan::operator==(const GuiReplayPlan& o) const {
  return Stages == o.Stages && TallyKey == o.TallyKey && SameStages(Skipped, o.Skipped) &&
         SameStage(TextStage, o.TextStage) && SameStage(Range, o.Range) && SameStages(BlockFilters, o.BlockFilters) &&
         SameStages(Masks, o.Masks) && SameStage(Format, o.Format) && StageIndices == o.StageIndices &&
         NextIndex == o.NextIndex;
}

std::string GuiReplayPlan::ToString() const {
  std::string stages = "[";
  for (size_t i = 0; i < Stages.size(); ++i) stages += (i ? ", " : "") + Stages[i].ToString();
  stages += "]";
  std::string indices = "[";
  for (size_t i = 0; i < StageIndices.size(); ++i) indices += (i ? ", " : "") + std::to_string(StageIndices[i]);
  indices += "]";
  return "GuiReplayPlan { Stages = " + stages + ", TallyKey = " + TallyKey.value_or("null") +
         ", Skipped = " + StagesText(Skipped) + ", TextStage = " + StageText(TextStage) +
         ", Range = " + StageText(Range) + ", BlockFilters = " + StagesText(BlockFilters) +
         ", Masks = " + StagesText(Masks) + ", Format = " + StageText(Format) + ", StageIndices = " + indices +
         ", NextIndex = " + std::to_string(NextIndex) + " }";
}

}  // namespace tarnik::qor::cli
