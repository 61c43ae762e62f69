// The command-line parser of zkt: turns the argument list of one run into a
// CliInvocation, or into a refusal worded in Japanese and English. It reads
// no input and writes nothing; it only asks whether files exist (to spot
// file lists a shell expanded). Pipelines come as stage words after the
// file or as one quoted argument in pipe notation, translated into the same
// stage words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_invocation.h"
#include "cli/command_query_parser.h"
#include "engine/pipeline_stage.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::cli {

class CliCommandLine {
 public:
  static constexpr int32_t kMaxStages = 12;
  static constexpr int32_t kMaxSearchStages = 8;

  // Stage words read into a pipeline, or the first refusal.
  struct Built {
    std::optional<qor::PipelineSpec> Spec;
    std::optional<MessagePair> Error;
    bool Ok() const { return Spec.has_value(); }
    bool operator==(const Built&) const = default;
  };

  // A pipe-notation text translated into stage words, plus the output
  // options ("--csv", "--json", "--csv-header" and its value) found inside
  // format segments; or a refusal.
  struct Mapped {
    std::optional<std::vector<std::string>> Tokens;
    std::optional<MessagePair> Error;
    std::vector<std::string> Options;
    bool Ok() const { return Tokens.has_value(); }
    bool operator==(const Mapped&) const = default;
    std::string ToString() const;
  };

  static CliParseResult Parse(const std::vector<std::string>& args);
  // Everything but the ignore options and the flags --rebuild, --raw and
  // --no-extra.
  static CliParseResult ParseCore(std::vector<std::string> words);
  static Built BuildStages(const std::vector<std::string>& words);
  static Mapped FromPipeNotation(std::string_view text);
  // One search segment; index is the zero-based segment number.
  static Mapped GrepSegment(const CommandQueryParser::Segment& tokens, int32_t index);
  // .doc .docx .docm .xls .xlsx .xlsm .pdf, in any letter case.
  static bool IsOfficeName(std::string_view path);
};

}  // namespace tarnik::qor::cli
