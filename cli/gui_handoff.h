// The result file a request launch leaves for the viewer after a run it can
// replay: the hits of every replayed stage and the result of the stage after
// them (a tally, sorted lines or sequences), so that the viewer shows the
// result at once instead of searching again. Nothing here reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/byte_stream.h"
#include "engine/pipeline_stage.h"
#include "investigation/investigation_result.h"
#include "investigation/line_refs.h"
#include "investigation/tally_result.h"

namespace tarnik::qor::cli {

struct HandoffStage {
  std::vector<int64_t> Hits;
  // Zero-based, parallel to Hits.
  std::vector<int64_t> Lines;
  // The stage stopped at the hit limit.
  bool Truncated = false;

  bool operator==(const HandoffStage&) const = default;
};

struct GuiHandoff {
  static constexpr char kMagic[4] = {'Z', 'K', 'Q', 'H'};
  static constexpr int32_t kVersion = 1;

  std::vector<HandoffStage> Stages;
  std::optional<investigation::TallyResult> Tally;
  // Sorted lines; at most one of Pairs and Sequences is set.
  std::optional<std::vector<investigation::OffsetLine>> Pairs;
  std::optional<std::vector<std::vector<investigation::OffsetLine>>> Sequences;
  // Bytes of the searched text.
  int64_t SourceLength = 0;
  int64_t TotalLines = 0;
  // The run's elapsed time in 100-nanosecond units.
  int64_t ElapsedTicks = 0;

  bool operator==(const GuiHandoff&) const = default;

  // The file of one pipeline run, or none when the viewer cannot take the
  // run over from a result (no stage snapshots, no leading search, or a
  // pipeline with a range, a mask or a format stage it applies).
  static std::optional<GuiHandoff> From(const qor::PipelineSpec& spec,
                                        const investigation::InvestigationResult& result, int64_t source_length,
                                        int64_t total_lines, int64_t elapsed_ticks);
  // Writes the file into the temporary folder under a new random name
  // "zkq-open-<32 hex digits>.zkqh", readable by its owner only, and returns
  // its path. A result too large for the format is refused before anything
  // is created; a failure while writing deletes the partial file.
  static std::string WriteTemp(const GuiHandoff& handoff);
  // The binary encoding, little-endian throughout.
  static void Write(const GuiHandoff& handoff, core::OutputStream& stream);
  // A count of the format's signed 32-bit fields; UnsupportedError when it
  // does not fit.
  static int32_t CountField(size_t count);
};

}  // namespace tarnik::qor::cli
