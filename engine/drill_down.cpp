/*
 * Cuts earlier hits down in memory where their texts suffice, and otherwise prepares the byte
 * windows for a rescan and filters by its result. A caller tries NarrowByTexts first and, when
 * that yields nothing, turns the hit lines into windows with BlockRangesWithLines; an inverted
 * stage then passes the rescan's lines to ExcludeWithin. The functions share no state and work on
 * parallel lists, in which one index names the same hit throughout.
 */
#include "engine/drill_down.h"

#include <algorithm>

#include "container/bulk_line_reader.h"
#include "core/text/filter_blocks.h"
#include "core/text/text_encoding.h"

namespace tarnik::qor {

// Texts are joined unquoted, so a text that itself contains ", " reads like two entries.
std::string NarrowResult::ToString() const {
  auto join = [](const auto& values, auto text) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) s += ", ";
      s += text(values[i]);
    }
    return s + "]";
  };
  auto number = [](int64_t v) { return std::to_string(v); };
  auto same = [](const std::string& v) { return v; };
  return "NarrowResult { Hits = " + join(Hits, number) + ", Lines = " + join(Lines, number) +
         ", Texts = " + join(Texts, same) + ", Truncated = " + (Truncated ? "True" : "False") + " }";
}

std::optional<NarrowResult> DrillDown::NarrowByTexts(std::span<const int64_t> hits, const std::vector<int64_t>* lines,
                                                     const std::vector<std::string>* texts, int32_t context,
                                                     const core::TextEncoding& encoding,
                                                     const core::SearchOptions& options, bool invert,
                                                     const CancellationToken& cancel) {
  // The loop below reads all three lists by one index, so lists of unequal size are refused before
  // any matching is done.
  if (context != 0 || !texts || !lines || texts->size() != hits.size() || lines->size() != hits.size())
    return std::nullopt;
  auto matches = ParallelSearchService::MatchTexts(*texts, encoding, options, cancel);
  if (!matches) return std::nullopt;
  // The limit counts the lines that stay: matching lines, or with invert the
  // lines that do not match (every excluded line is excluded, however many).
  const int64_t limit = options.HitLimit();
  NarrowResult result;
  int64_t kept = 0;
  bool more = false;
  for (size_t i = 0; i < hits.size(); ++i) {
    if ((*matches)[i] == invert) continue;
    // Tested only once a further line qualifies, so Truncated means that a line was really left
    // out: with limit 2 and five qualifying lines the third sets it, with exactly two it stays
    // false.
    if (kept == limit) {
      more = true;
      break;
    }
    ++kept;
    result.Hits.push_back(hits[i]);
    result.Lines.push_back((*lines)[i]);
    result.Texts.push_back((*texts)[i]);
  }
  result.Truncated = more;
  return result;
}

std::vector<BlockRange> DrillDown::BlockRangesWithLines(const BulkLineReader& reader,
                                                        std::span<const int64_t> hit_lines, int32_t context,
                                                        int64_t total_lines, int64_t total_bytes,
                                                        const core::ProgressSink& progress,
                                                        const CancellationToken& cancel) {
  // Returns before the context is looked at, so a negative context raises nothing when there are
  // no hits.
  if (hit_lines.empty() || total_lines <= 0) return {};
  // Sorts a copy, so hit lines may come in any order and the caller's list stays as it is.
  std::vector<int64_t> sorted(hit_lines.begin(), hit_lines.end());
  std::sort(sorted.begin(), sorted.end());
  const std::vector<core::FilterBlock> blocks = core::FilterBlocks::Build(sorted, context, total_lines);
  // Every line whose start is needed, converted in one bulk call.
  std::vector<int64_t> wanted;
  wanted.reserve(blocks.size() * 2);
  for (const auto& block : blocks) {
    wanted.push_back(block.StartLine);
    // A block ends where the line after it starts. The block that reaches the last line has no
    // such line and adds one entry only.
    if (block.EndLine + 1 < total_lines) wanted.push_back(block.EndLine + 1);
  }
  const std::vector<int64_t> offsets = reader.LinesToOffsets(wanted, progress, cancel);
  std::vector<BlockRange> ranges;
  ranges.reserve(blocks.size());
  size_t k = 0;
  for (const auto& block : blocks) {
    const int64_t start = offsets[k++];
    // Must repeat the condition used to fill `wanted`; otherwise k slips and later blocks get the
    // offsets of their neighbours.
    const int64_t end = block.EndLine + 1 < total_lines ? offsets[k++] : total_bytes;
    if (start < end) ranges.push_back({start, end, block.StartLine, -1});
  }
  return ranges;
}

DrillDown::Kept DrillDown::ExcludeWithin(std::span<const int64_t> hits, std::span<const int64_t> hit_lines,
                                         std::span<const int64_t> other_lines, int32_t n) {
  Kept kept;
  // Never moves back: with ascending hit lines the lower bound only grows, so a line skipped for
  // one hit is too low for all later ones.
  size_t i = 0;
  for (size_t j = 0; j < hits.size() && j < hit_lines.size(); ++j) {
    const int64_t lo = hit_lines[j] - n;
    const int64_t hi = hit_lines[j] + n;
    while (i < other_lines.size() && other_lines[i] < lo) ++i;
    if (i < other_lines.size() && other_lines[i] <= hi) continue;
    kept.Hits.push_back(hits[j]);
    kept.Lines.push_back(hit_lines[j]);
  }
  return kept;
}

}  // namespace tarnik::qor
