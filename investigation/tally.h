// Counts the distinct values a key pattern captures in a set of lines: the
// -uniq stage, the agent server's count tool and the CSV of a ranking. A
// value is the text of the first capture group, or of the whole match when
// the pattern has none; a line contributes each distinct value once. The
// number of distinct values kept is capped, and the result accounts for
// what the cap refused.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "container/bulk_line_reader.h"
#include "core/search/regex.h"
#include "investigation/literal_words.h"
#include "opening/run_context.h"
#include "investigation/tally_result.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::investigation {

// A compiled tally or sort key, shared read-only by the threads that match
// it; each thread matches through its own Regex clone.
class TallyPattern {
 public:
  TallyPattern(core::Regex regex, std::optional<LiteralWords> literal)
      : regex_(std::move(regex)), literal_(std::move(literal)) {}
  // The compiled expression; Clone() it for each thread.
  const core::Regex& Regex() const { return regex_; }
  // The words of the literal fast path, or null.
  const LiteralWords* Literal() const { return literal_ ? &*literal_ : nullptr; }

 private:
  core::Regex regex_;
  std::optional<LiteralWords> literal_;
};

using CompiledTally = std::shared_ptr<const TallyPattern>;

struct TallyCompileResult {
  MessagePair Error;
  bool Ok = false;
  CompiledTally Compiled;
};

// The distinct values of one line in order of first occurrence; nothing
// when the line has none.
using LineKeys = std::optional<std::vector<std::string>>;

// Where a value was first admitted: the zero-based position of its line in
// the order the lines were handed in.
using FirstPositions = std::unordered_map<std::string, int32_t>;

// The counts of one run of consecutive lines, gathered on one thread while
// the lines arrive in order (one shard of a scan); runs merge in order into
// one result with Tally::Merge.
class TallyShard {
 public:
  // The pattern must outlive the shard.
  explicit TallyShard(const TallyPattern& compiled);
  ~TallyShard();
  TallyShard(TallyShard&&) noexcept;
  TallyShard& operator=(TallyShard&&) noexcept;

  // The next line, as well-formed UTF-8 without its line end.
  void AddLine(std::string_view text);
  int64_t Lines() const { return lines_; }

 private:
  friend class Tally;
  struct State;
  const TallyPattern* compiled_;
  std::unique_ptr<State> state_;
  int64_t lines_ = 0;
};

class Tally {
 public:
  static constexpr int32_t kAll = std::numeric_limits<int32_t>::max();
  static constexpr int32_t kBatchSize = 65'536;

  // Compiles after the dialect's normalisation, case-sensitive, for
  // repeated matching, with the literal fast path and the match deadline
  // the run's context says. Failures are returned as texts, never raised.
  static TallyCompileResult TryCompile(const std::string& pattern, const RunContext& context = {});

  static TallyResult Run(const std::vector<std::string>& texts, const TallyPattern& compiled, int32_t top,
                         int32_t max_distinct, const CancellationToken& cancel = {});
  // The lines starting at the offsets, read through the reader.
  static TallyResult Run(const BulkLineReader& reader, std::shared_ptr<const std::vector<int64_t>> offsets,
                         const TallyPattern& compiled, int32_t top, int32_t max_distinct,
                         const core::ProgressSink& progress = {}, const CancellationToken& cancel = {});

  // Every admitted value listed, with the position where it was first
  // admitted.
  static std::pair<TallyResult, FirstPositions> RunWithFirst(const std::vector<std::string>& texts,
                                                             const TallyPattern& compiled, int32_t max_distinct,
                                                             const CancellationToken& cancel = {});
  static std::pair<TallyResult, FirstPositions> RunWithFirst(const BulkLineReader& reader,
                                                             std::shared_ptr<const std::vector<int64_t>> offsets,
                                                             const TallyPattern& compiled, int32_t max_distinct,
                                                             const CancellationToken& cancel = {});

  // The runs' lines counted as if handed in one after another in run order;
  // the runs are emptied.
  static TallyResult Merge(std::span<TallyShard> shards, int32_t top, int32_t max_distinct);

  // The counting core over batches in order (one entry per line); `next`
  // fills the next batch and returns false after the last. Raises
  // ArgumentOutOfRangeError("top") for a top below 1.
  static TallyResult Count(const std::function<bool(std::vector<LineKeys>&)>& next, int64_t scanned_lines,
                           int32_t top, int32_t max_distinct, FirstPositions* first);
  static TallyResult Count(std::vector<std::vector<LineKeys>> batches, int64_t scanned_lines, int32_t top,
                           int32_t max_distinct, FirstPositions* first = nullptr);

  // `regex` is the caller's clone of the compiled expression.
  static LineKeys DistinctKeys(const TallyPattern& compiled, core::Regex& regex, std::string_view text);
  // The value of one match: group 1 when the pattern has a group and it
  // took part, else the whole match.
  static std::string_view KeyOf(const core::RegexMatch& match, int32_t group_count);

  // The column name of a ranking: a named group's name, or the word
  // written just before the first group (the same in both languages), else
  // "値" / "value".
  static MessagePair KeyName(const std::string& pattern);
  // The label of the row that sums the values left out of a ranking.
  static inline const MessagePair kOtherLabel{"その他", "(other)"};
  // The ranking as CSV, its last row labelled `other_label` (the top picks
  // the language of kOtherLabel).
  static std::string ToCsv(const TallyResult& result, const std::string& key_name,
                           std::string_view other_label = kOtherLabel.en);
  static std::string Csv(std::string_view field);
};

}  // namespace tarnik::qor::investigation
