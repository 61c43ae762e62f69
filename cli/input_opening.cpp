#include "cli/input_opening.h"

namespace tarnik::qor::cli {

bool InputOpening::SuppressesExtraSections(const CliInvocation& invocation) {
  return invocation.NoExtra || invocation.Command == CliCommand::Cat || invocation.Command == CliCommand::Extract ||
         invocation.Command == CliCommand::Replace;
}

investigation::InputOpener::Progress InputOpening::ProgressOf(const CliRun& run) {
  return [&run](const MessagePair& text) { run.Err(text.For(run.Japanese())); };
}

investigation::RunContext InputOpening::ContextOf(const CliInvocation& invocation,
                                                  const app::RunConfiguration& configuration) {
  investigation::RunContext context = configuration.Context();
  context.SuppressSections = context.SuppressSections || SuppressesExtraSections(invocation);
  return context;
}

}  // namespace tarnik::qor::cli
