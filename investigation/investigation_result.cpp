/*
 * Renders result records as one-line text, compares stage timings by value and counts the items of
 * a result. The text nests: a tally prints its entries through their own ToString, and a timing
 * does the same with its stage. Values go in unquoted, so the text is for reading, not for parsing
 * back.
 */
#include "investigation/investigation_result.h"

#include <sstream>

namespace tarnik::qor::investigation {

std::string TallyEntry::ToString() const {
  return "TallyEntry { Value = " + Value + ", Count = " + std::to_string(Count) + " }";
}

std::string TallyResult::ToString() const {
  std::string top;
  // The separator goes before each entry but the first, so an empty ranking gives "Top = []".
  for (size_t i = 0; i < Top.size(); ++i) top += (i ? ", " : "") + Top[i].ToString();
  return "TallyResult { Top = [" + top + "], TotalMatches = " + std::to_string(TotalMatches) +
         ", ScannedLines = " + std::to_string(ScannedLines) + ", UniqueValues = " + std::to_string(UniqueValues) +
         ", OtherCount = " + std::to_string(OtherCount) + ", Truncated = " + (Truncated ? "True" : "False") +
         ", DroppedMatches = " + std::to_string(DroppedMatches) + " }";
}

std::string FormatRecord::ToString() const {
  std::string groups;
  for (size_t i = 0; i < Groups.size(); ++i) groups += (i ? ", " : "") + Groups[i];
  return "FormatRecord { Line = " + std::to_string(Line) + ", Groups = [" + groups + "] }";
}

bool StageTiming::operator==(const StageTiming& o) const {
  // The same pointer, or two nulls, match at once; otherwise both must be set before the stages
  // are compared, so a null on one side means unequal and is not dereferenced.
  const bool same_stage = (Stage == o.Stage) || (Stage && o.Stage && *Stage == *o.Stage);
  return same_stage && Elapsed == o.Elapsed && Read == o.Read && Reason == o.Reason && Context == o.Context &&
         RangeCount == o.RangeCount && RangeBytes == o.RangeBytes && BlocksDecompressed == o.BlocksDecompressed &&
         TextBytes == o.TextBytes && HeadOnlyLines == o.HeadOnlyLines;
}

std::string StageTiming::ToString() const {
  std::ostringstream out;
  // A missing stage prints as nothing. Elapsed is turned from nanoseconds into fractional seconds:
  // 1,500,000,000 gives "1.5s".
  out << "StageTiming { Stage = " << (Stage ? Stage->ToString() : std::string()) << ", Elapsed = "
      << std::chrono::duration<double>(Elapsed).count() << "s, Read = " << qor::ToString(Read)
      << ", Reason = " << qor::ToString(Reason) << ", Context = " << Context
      << ", RangeCount = " << RangeCount << ", RangeBytes = " << RangeBytes
      << ", BlocksDecompressed = " << BlocksDecompressed << ", TextBytes = " << TextBytes
      << ", HeadOnlyLines = " << HeadOnlyLines << " }";
  return out.str();
}

int64_t InvestigationResult::Count() const {
  // Shape alone picks the list to count: a Blocks result with 2 blocks counts 2, however many
  // lines matched inside them.
  switch (Shape) {
    case PipelineShape::Ranking: return static_cast<int64_t>(Ranking.size());
    case PipelineShape::Sequences: return static_cast<int64_t>(Sequences.size());
    case PipelineShape::Blocks: return static_cast<int64_t>(Blocks.size());
    case PipelineShape::Records: return static_cast<int64_t>(Records.size());
    default: return static_cast<int64_t>(Hits.size());
  }
}

}  // namespace tarnik::qor::investigation
