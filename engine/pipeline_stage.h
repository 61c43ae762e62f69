// A pipeline as data: a search followed by stages that narrow, cut, count,
// order, chain or reshape its result. Stages are immutable values shared
// through `PipelineSpec`; the parser, the pipe notation and the agent server
// build them, the rules check their order and the executor runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::qor {

// The shape of an intermediate result. The numeric values are stored in
// per-stage timings and compared, so they never change.
enum class PipelineShape : int32_t { Lines = 0, SortedLines = 1, Ranking = 2, Sequences = 3, Blocks = 4, Records = 5 };
// How a stage obtained its data.
enum class StageRead : int32_t { None = 0, FullScan = 1, HeadScan = 2, Texts = 3, Ranges = 4, Joined = 5 };
// Why a later search read byte ranges again.
enum class RereadReason : int32_t { None = 0, Context = 1, NoTexts = 2, Unsupported = 3, Blocks = 4 };

std::string_view ToString(PipelineShape shape);
std::string_view ToString(StageRead read);
std::string_view ToString(RereadReason reason);

enum class StageKind { Grep, Head, Tail, Uniq, Sort, Seq, Range, Mask, Format };

class PipelineStage {
 public:
  virtual ~PipelineStage() = default;
  virtual StageKind Kind() const = 0;
  // The stage as it would be written on the command line.
  virtual std::string Describe() const = 0;
  // "TypeName { Member = value, ... }" in declared order.
  virtual std::string ToString() const = 0;
  bool operator==(const PipelineStage& other) const { return Kind() == other.Kind() && Same(other); }

  // The stage as T when it is one, else null.
  template <typename T>
  const T* As() const {
    return Kind() == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
  template <typename T>
  bool Is() const {
    return Kind() == T::kKind;
  }

 protected:
  virtual bool Same(const PipelineStage& other) const = 0;
};

// Each stage compares member by member.
#define ZKT_STAGE_BODY(Type, KindValue)                                                   \
  static constexpr StageKind kKind = StageKind::KindValue;                                \
  StageKind Kind() const override { return kKind; }                                       \
  std::string Describe() const override;                                                  \
  std::string ToString() const override;                                                  \
  bool operator==(const Type& other) const;                                               \
                                                                                          \
 protected:                                                                               \
  bool Same(const PipelineStage& other) const override { return *this == static_cast<const Type&>(other); } \
                                                                                          \
 public:

// A search: a literal or (Regex) an expression; Word matches whole words;
// Invert keeps lines that do not match; Context is the number of lines on
// each side of a hit that later searches look at and output shows.
class GrepStage final : public PipelineStage {
 public:
  GrepStage() = default;
  // Callers name what they set: GrepStage("ERR(OR)?", {.Regex = true, .Context = 2}).
  struct Options {
    bool IgnoreCase = false;
    bool Regex = false;
    bool Word = false;
    bool Invert = false;
    int32_t Context = 0;
  };
  explicit GrepStage(std::string pattern) : Pattern(std::move(pattern)) {}
  GrepStage(std::string pattern, const Options& options)
      : Pattern(std::move(pattern)),
        IgnoreCase(options.IgnoreCase),
        Regex(options.Regex),
        Word(options.Word),
        Invert(options.Invert),
        Context(options.Context) {}
  ZKT_STAGE_BODY(GrepStage, Grep)
  std::string Pattern;
  bool IgnoreCase = false;
  bool Regex = false;
  bool Word = false;
  bool Invert = false;
  int32_t Context = 0;
};

// Keeps the first N items.
class HeadStage final : public PipelineStage {
 public:
  HeadStage() = default;
  explicit HeadStage(int32_t count) : Count(count) {}
  ZKT_STAGE_BODY(HeadStage, Head)
  int32_t Count = 0;
};

// Keeps the last N items.
class TailStage final : public PipelineStage {
 public:
  TailStage() = default;
  explicit TailStage(int32_t count) : Count(count) {}
  ZKT_STAGE_BODY(TailStage, Tail)
  int32_t Count = 0;
};

// Tallies the values an expression captures.
class UniqStage final : public PipelineStage {
 public:
  UniqStage() = default;
  explicit UniqStage(std::string key_pattern) : KeyPattern(std::move(key_pattern)) {}
  ZKT_STAGE_BODY(UniqStage, Uniq)
  std::string KeyPattern;
};

// Orders lines by the value an expression captures; after a tally, the
// words "count" or "value".
class SortStage final : public PipelineStage {
 public:
  SortStage() = default;
  explicit SortStage(std::string key) : Key(std::move(key)) {}
  ZKT_STAGE_BODY(SortStage, Sort)
  std::string Key;
};

// Finds the words occurring in this order.
class SeqStage final : public PipelineStage {
 public:
  SeqStage() = default;
  explicit SeqStage(std::vector<std::string> words) : Words(std::move(words)) {}
  ZKT_STAGE_BODY(SeqStage, Seq)
  std::vector<std::string> Words;
};

// Turns sequences into line blocks from the first word to the last.
class RangeStage final : public PipelineStage {
 public:
  static constexpr int32_t kDefaultMaxLines = 100000;
  RangeStage() = default;
  explicit RangeStage(int32_t max_lines) : MaxLines(max_lines) {}
  ZKT_STAGE_BODY(RangeStage, Range)
  int32_t MaxLines = kDefaultMaxLines;
};

// Replaces matches of an expression in output text.
class MaskStage final : public PipelineStage {
 public:
  MaskStage() = default;
  MaskStage(std::string pattern, std::string replacement)
      : Pattern(std::move(pattern)), Replacement(std::move(replacement)) {}
  ZKT_STAGE_BODY(MaskStage, Mask)
  std::string Pattern;
  std::string Replacement;
};

// Renders each line as a record from the capture groups of the feeding
// search; All renders every match of a line instead of the first.
class FormatStage final : public PipelineStage {
 public:
  FormatStage() = default;
  FormatStage(std::string template_text, bool all) : Template(std::move(template_text)), All(all) {}
  ZKT_STAGE_BODY(FormatStage, Format)
  std::string Template;
  bool All = false;
};

#undef ZKT_STAGE_BODY

using StagePtr = std::shared_ptr<const PipelineStage>;

// The stages in the order written.
struct PipelineSpec {
  std::vector<StagePtr> Stages;

  PipelineSpec() = default;
  explicit PipelineSpec(std::vector<StagePtr> stages) : Stages(std::move(stages)) {}
  // Equal when the stages are equal one by one.
  bool operator==(const PipelineSpec& other) const;
  std::string ToString() const;
};

template <typename T, typename... Args>
StagePtr MakeStage(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace tarnik::qor
