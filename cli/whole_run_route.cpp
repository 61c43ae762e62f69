/*
 * Weighs a run's regular expressions against the size of its input to decide whether the viewer
 * takes it over. ShouldHandOff applies the configuration switch and turns exceptions into no;
 * Wants parses the arguments, sorts the searches by plan and asks TextBytesOf for the size.
 * DecidedBySkeleton can keep a large run here when the container's index does the work. The
 * remaining case, a single large file, is settled by sampling its head for lookahead clues.
 */
#include "cli/whole_run_route.h"

#include <filesystem>
#include <system_error>

#include "cli/cli_command_line.h"
#include "cli/compiled_regex_route.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/zip_entry_spec.h"
#include "core/files/file_set.h"
#include "engine/block_skipping.h"
#include "engine/parallel_search_service.h"
#include "opening/input_opener.h"
#include "runtime/ascii.h"

namespace tarnik::qor::cli {

using qor::GrepStage;

bool WholeRunRoute::ShouldHandOff(const std::vector<std::string>& args,
                                  const app::RunConfiguration& configuration) {
  if (!configuration.Handoff) return false;
  try {
    // Wants lets exceptions through, so start-up code has to come in by this method.
    return Wants(args, configuration);
  } catch (const std::exception&) {
    // An expression that does not compile, a brace limit, a file that went
    // away: the run itself meets it again and reports it.
    return false;
  }
}

bool WholeRunRoute::Wants(const std::vector<std::string>& args, const app::RunConfiguration& configuration) {
  const RunContext context = configuration.Context();
  const core::SearchSettings& settings = context.Search;
  const CliParseResult parsed = CliCommandLine::Parse(args);
  if (!parsed.Ok()) return false;
  const CliInvocation& invocation = *parsed.Invocation;
  if (invocation.Command != CliCommand::Search) return false;
  if (!invocation.File || invocation.File->empty()) return false;
  const std::string& file = *invocation.File;

  // Plain expressions are the subset whose plan offers nothing but the expression itself; literal
  // searches enter neither list.
  std::vector<GrepStage> regex_searches;
  std::vector<GrepStage> plain_expressions;
  for (const qor::StagePtr& stage : invocation.Spec.Stages) {
    const auto* grep = stage->As<GrepStage>();
    if (grep == nullptr || !grep->Regex) continue;
    regex_searches.push_back(*grep);
    if (CompiledRegexRoute::PlanOf(grep->Pattern, grep->IgnoreCase, settings)->Mode() ==
        core::SearchPlan::kExpressionOnly) {
      plain_expressions.push_back(*grep);
    }
  }

  // One plain expression is enough to consider the viewer. A size equal to the threshold stays
  // here, and the size is tested first so that the index is consulted only for large inputs.
  if (!plain_expressions.empty()) {
    return TextBytesOf(file, invocation.Ignore, context) > CompiledRegexRoute::kSizeThreshold &&
           !DecidedBySkeleton(file, plain_expressions, context);
  }
  // The head sample below reads one plain file, so sets and archive entries end here.
  if (core::FileSet::IsMultiple(file) || ZipEntrySpec::Contains(file) || regex_searches.empty() ||
      TextBytesOf(file, invocation.Ignore, context) <= CompiledRegexRoute::kSizeThreshold) {
    return false;
  }
  for (const GrepStage& search : regex_searches) {
    if (CompiledRegexRoute::LookaheadCluesAreDense(file, search.Pattern, search.IgnoreCase,
                                                   CompiledRegexRoute::kHeadSample, settings)) {
      return true;
    }
  }
  return false;
}

bool WholeRunRoute::DecidedBySkeleton(const std::string& file, const std::vector<GrepStage>& searches,
                                      const RunContext& context) {
  const std::string container = InputOpener::IndexPathFor(file, context);
  for (const GrepStage& search : searches) {
    // One expression the index cannot settle is enough for no, since its lines would have to be
    // searched one by one.
    if (!BlockSkipping::SkeletonDecidesLines(container, search.Pattern, true, context.Search)) return false;
  }
  return true;
}

// A single file gives its recorded size or an estimate. For a set or an archive entry, an existing
// container with a recorded length saves expanding the specification and adding up its files.
int64_t WholeRunRoute::TextBytesOf(const std::string& file, const std::optional<core::IgnoreOptions>& ignore,
                                   const RunContext& context) {
  if (!core::FileSet::IsMultiple(file) && !ZipEntrySpec::Contains(file)) {
    const auto [known, bytes] = SizeOf(file);
    return known ? bytes : CompiledRegexRoute::Estimate(file);
  }
  const std::string container = InputOpener::IndexPathFor(file, context);
  std::error_code ec;
  if (std::filesystem::exists(container, ec)) {
    const auto [known, bytes] = SizeOf(container);
    if (known) return bytes;
  }
  const core::FileSet::Result expanded = ZipEntrySpec::Expand(file, ignore, context.Folders);
  return CompiledRegexRoute::TextBytes(expanded.Files, &SizeOf);
}

std::pair<bool, int64_t> WholeRunRoute::SizeOf(const std::string& path) {
  if (ZipEntrySpec::IsEntrySpec(path)) {
    // The estimate covers the whole archive, so for one small entry of a big archive it lies well
    // above the entry's own text.
    return {true, CompiledRegexRoute::Estimate(ZipEntrySpec::Split(path).first)};
  }
  if (EndsWithIgnoreAsciiCase(path, ".tnkz")) {
    // A container whose metadata cannot be read falls through to unknown.
    if (std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(path)) {
      int64_t sum = 0;
      for (const SidecarSource& source : metadata->Sources()) sum += source.LogicalLength;
      return {true, sum};
    }
  }
  // The zero is no size here; callers have to look at the flag first.
  return {false, 0};
}

}  // namespace tarnik::qor::cli
