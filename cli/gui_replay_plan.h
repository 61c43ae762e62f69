// Which part of a pipeline the viewer replays itself (the leading searches,
// heads and tails), what it takes over right after them (a tally, a sort or
// a seq, a seq-range pair with the plain searches over its blocks) and what
// it leaves aside, plus the masks and the format stage it can apply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_stage.h"
#include "engine/pipeline_stage.h"

namespace tarnik::qor::cli {

struct GuiReplayPlan {
  // At most this many stages are replayed.
  static constexpr size_t kMaxReplayed = 8;

  std::vector<CommandStage> Stages;
  std::optional<std::string> TallyKey;
  std::vector<qor::StagePtr> Skipped;
  // A sort by a pattern or a seq stage right after the replayed stages.
  qor::StagePtr TextStage;
  std::shared_ptr<const qor::RangeStage> Range;
  std::optional<std::vector<std::shared_ptr<const qor::GrepStage>>> BlockFilters;
  std::optional<std::vector<std::shared_ptr<const qor::MaskStage>>> Masks;
  std::shared_ptr<const qor::FormatStage> Format;
  // Where each replayed stage stands in the pipeline (-1 for the search put
  // in front of a leading seq-range pair), so that its stage snapshot is
  // found even when a format or mask stage lies between them.
  std::vector<int32_t> StageIndices;
  // Where the stage taken over after them (tally, sort, seq) stands; -1
  // when there is none.
  int32_t NextIndex = -1;

  bool CanReplay() const { return !Stages.empty(); }
  bool HasShape() const { return Range != nullptr || (Masks && !Masks->empty()) || Format != nullptr; }

  // `max_hits` goes into the options of every replayed search.
  static GuiReplayPlan From(const qor::PipelineSpec& spec, std::optional<int32_t> max_hits);

  // Stages compare by value.
  bool operator==(const GuiReplayPlan& other) const;
  std::string ToString() const;
};

}  // namespace tarnik::qor::cli
