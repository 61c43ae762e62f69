/*
 * Turns the parsed command line and the run's configuration into the request, context and first
 * search that the input opener takes.
 */
#include "cli/input_opening.h"

#include "investigation/search_patterns.h"

namespace tarnik::qor::cli {

bool InputOpening::SuppressesExtraSections(const CliInvocation& invocation) {
  return invocation.NoExtra || invocation.Command == CliCommand::Cat || invocation.Command == CliCommand::Extract ||
         invocation.Command == CliCommand::Replace;
}

InputOpener::Progress InputOpening::ProgressOf(const CliRun& run) {
  // The callback keeps a reference to `run`, so the run must outlive every request that carries
  // it.
  return [&run](const MessagePair& text) { run.Err(text.For(run.Japanese())); };
}

RunContext InputOpening::ContextOf(const CliInvocation& invocation, const app::RunConfiguration& configuration) {
  RunContext context = configuration.Context();
  // Suppression is only ever added here: a configuration that already suppresses the sections
  // keeps doing so whatever the command is.
  context.SuppressSections = context.SuppressSections || SuppressesExtraSections(invocation);
  return context;
}

std::optional<FirstSearch> InputOpening::FirstSearchOf(const qor::GrepStage* grep, int32_t limit,
                                                       const RunContext& context) {
  if (!grep) return std::nullopt;
  return FirstSearch{investigation::SearchPatterns::OptionsOf(*grep, 0, context.Search), grep->Invert, limit};
}

OpenRequest InputOpening::RequestOf(const CliInvocation& invocation, const CliRun& run) {
  OpenRequest request;
  // The file must be set by now, because it is dereferenced without a check.
  request.Path = *invocation.File;
  request.Progress = ProgressOf(run);
  request.Cancel = run.Cancel();
  request.Rebuild = invocation.Rebuild;
  request.Ignore = invocation.Ignore;
  request.Raw = invocation.Raw;
  request.Context = ContextOf(invocation, run.Configuration());
  return request;
}

}  // namespace tarnik::qor::cli
