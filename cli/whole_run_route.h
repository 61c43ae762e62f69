// Decides at start-up whether a whole run goes to the viewer program, whose
// engine suits expressions that give this tool's line-by-line search no
// literal or clue to skip lines with, over inputs of 256 MiB and more. The
// decision is cheap (file sizes, container metadata, at most an 8 MiB head
// sample of one plain file) and never fails the run: whatever goes wrong
// answers no, and the tool then reports it itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run_configuration.h"
#include "core/files/ignore_options.h"
#include "engine/pipeline_stage.h"
#include "opening/run_context.h"

namespace tarnik::qor::cli {

class WholeRunRoute {
 public:
  // No when the configuration keeps every run here (ZKQ_NO_HANDOFF=1),
  // else Wants.
  static bool ShouldHandOff(const std::vector<std::string>& args, const app::RunConfiguration& configuration);
  // The decision for the raw argument list. Only a search is handed over:
  // the commands that write (replace, convert, extract, ...) stay here.
  static bool Wants(const std::vector<std::string>& args, const app::RunConfiguration& configuration = {});
  // The container's line-shape index settles every one of the expressions
  // for practically every line, so this tool's engine is fast enough.
  static bool DecidedBySkeleton(const std::string& file, const std::vector<qor::GrepStage>& searches,
                                const RunContext& context = {});
  // The estimated text size of a file argument; summing stops once the
  // threshold is passed.
  static int64_t TextBytesOf(const std::string& file, const std::optional<core::IgnoreOptions>& ignore,
                             const RunContext& context = {});
  // (known, bytes): an archive entry by its archive's estimate, a container
  // by its recorded text length; anything else is not known here.
  static std::pair<bool, int64_t> SizeOf(const std::string& path);
};

}  // namespace tarnik::qor::cli
