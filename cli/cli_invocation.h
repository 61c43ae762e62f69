// One parsed command line of zkt: which command, which file, which pipeline
// and which options; or the refusal of the command line as a Japanese and an
// English text. Refusals are values, never failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/files/ignore_options.h"
#include "engine/pipeline_stage.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::cli {

// Numeric values are fixed.
enum class CliCommand : int32_t {
  Search = 0,
  Convert = 1,
  Cat = 2,
  Extract = 3,
  Replace = 4,
  Help = 5,
  Version = 6,
  Tune = 7,
  Info = 8,
  Files = 9,
  BuildExtra = 10,
  ExtraStatus = 11,
};

// "-open" written first hands the run to the viewer; written last, the run
// prints and then also opens the viewer with its result.
enum class OpenMode : int32_t { None = 0, GuiOnly = 1, AfterCli = 2 };

std::string_view ToString(CliCommand command);
std::string_view ToString(OpenMode mode);

struct CliInvocation {
  CliCommand Command = CliCommand::Search;
  std::optional<std::string> File;
  qor::PipelineSpec Spec;
  OpenMode Open = OpenMode::None;
  std::optional<std::string> OutPath;
  bool Force = false;
  bool NoLineNumber = false;
  bool Csv = false;
  bool Json = false;
  std::optional<std::string> ExtractFormat;
  // Present with 0 means "no limit" was asked for explicitly.
  std::optional<int32_t> Limit;
  std::optional<std::string> Replacement;
  // -H: always show file names; -h: never; absent: only for merged inputs.
  std::optional<bool> FileNames;
  bool Rebuild = false;
  std::optional<std::string> HelpTopic;
  std::optional<core::IgnoreOptions> Ignore;
  std::optional<std::string> CsvHeader;
  bool NoBom = false;
  bool Raw = false;
  bool NoExtra = false;

  bool operator==(const CliInvocation&) const = default;
  // "CliInvocation { Command = Search, File = a.log, ... }" in member order.
  std::string ToString() const;
};

struct CliParseResult {
  std::optional<CliInvocation> Invocation;
  std::optional<MessagePair> Error;

  static CliParseResult Of(CliInvocation invocation) { return {std::move(invocation), std::nullopt}; }
  static CliParseResult Refused(MessagePair error) { return {std::nullopt, std::move(error)}; }

  bool Ok() const { return Invocation.has_value(); }
  // The refusal in the run's language; empty when there is none.
  std::string ErrorText(bool japanese) const { return Error ? Error->For(japanese) : std::string(); }
  bool operator==(const CliParseResult&) const = default;
  std::string ToString() const;
};

}  // namespace tarnik::qor::cli
