// The per-line work behind -sort and -seq over a set of lines: ordering by a
// captured key with numbers compared as numbers, and finding words that
// occur in a given order. Lines come as byte offsets and line numbers, with
// their texts when those are held (else they are read by offset).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/bulk_line_reader.h"
#include "investigation/line_refs.h"
#include "investigation/tally.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::investigation {

class TextStages {
 public:
  // The lines in key order: the key is group 1 of the first match (the
  // whole match when there is no group or it took no part); lines without a
  // key come last. Stable.
  static std::vector<OffsetLine> SortByKey(const BulkLineReader& reader, std::span<const int64_t> hits,
                                           std::span<const int64_t> lines, const TallyPattern& key,
                                           const core::ProgressSink& progress, const CancellationToken& cancel,
                                           const std::vector<std::string>* texts);

  // A total order of keys: those that read as decimal numbers come first,
  // compared as numbers; the others follow in ordinal order.
  static int CompareKeys(std::string_view a, std::string_view b);
  // The value of a key that reads as a decimal number (blanks around it, a
  // sign, a decimal point and an exponent allowed).
  static std::optional<double> ParseNumber(std::string_view key);

  // The sequences of the words among the lines, each as one (offset, line)
  // per word.
  static std::vector<std::vector<OffsetLine>> Sequences(const BulkLineReader& reader, std::span<const int64_t> hits,
                                                        std::span<const int64_t> lines,
                                                        const std::vector<std::string>& words,
                                                        const core::ProgressSink& progress,
                                                        const CancellationToken& cancel,
                                                        const std::vector<std::string>* texts);
  // Per word the ascending lines that contain it (case-sensitive).
  static std::vector<std::vector<int64_t>> WordLines(const BulkLineReader& reader, std::span<const int64_t> hits,
                                                     std::span<const int64_t> lines,
                                                     const std::vector<std::string>& words,
                                                     const CancellationToken& cancel,
                                                     const std::vector<std::string>* texts);
};

}  // namespace tarnik::qor::investigation
