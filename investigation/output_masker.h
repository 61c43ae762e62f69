// Applies the -mask stages of a pipeline to output text: each pattern in
// stage order replaces its matches with its replacement ("$1", "${name}",
// "$0", "$$" and the other substitutions of the dialect). It never changes
// what a search matches. Immutable after construction and safe to call from
// several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/regex.h"
#include "engine/pipeline_stage.h"
#include "investigation/regex_per_thread.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::investigation {

// A replacement text parsed once into literal pieces and references.
class Substitution {
 public:
  Substitution(std::string_view replacement, const core::Regex& regex);
  // Appends the replacement of one match of `subject` to `out`.
  void AppendTo(std::string& out, const core::RegexMatch& match, std::string_view subject) const;

 private:
  enum class Kind { Text, Group, Left, Right, Whole, LastGroup };
  struct Piece {
    Kind kind;
    std::string text;
    int32_t group = 0;
  };
  std::vector<Piece> pieces_;
  int32_t last_group_ = 0;
};

class OutputMasker {
 public:
  // Nothing when the pipeline has no mask stage. Raises the expression's
  // RegexParseError for a pattern that does not compile. Each match gives
  // up after `timeout` (zero: the expression's default).
  static std::shared_ptr<const OutputMasker> For(const PipelineSpec& spec, std::chrono::milliseconds timeout = {});
  // (pattern, replacement) pairs in the order to apply them.
  // Each match gives up after `timeout` (zero: the expression's default).
  explicit OutputMasker(const std::vector<std::pair<std::string, std::string>>& masks,
                        std::chrono::milliseconds timeout = {});
  OutputMasker(const OutputMasker&) = delete;
  OutputMasker& operator=(const OutputMasker&) = delete;

  std::string Apply(std::string_view text) const;

  // Nothing, or the refusal of a pattern that does not compile.
  static std::optional<MessagePair> Check(const std::string& pattern);
  // After the dialect's normalisation, case-sensitive, for repeated use.
  static core::Regex Compile(const std::string& pattern, std::chrono::milliseconds timeout = {});

 private:
  struct Mask {
    Mask(core::Regex r, std::string_view replacement)
        : regex(std::move(r)), substitution(replacement, regex), clones(regex) {}
    core::Regex regex;
    Substitution substitution;
    mutable RegexPerThread clones;
  };
  std::vector<std::unique_ptr<Mask>> masks_;
};

}  // namespace tarnik::qor::investigation
