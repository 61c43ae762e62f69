#include "cli/cli_runner.h"

#include <exception>
#include <ostream>
#include <string>

#include "app/app_edition.h"
#include "app/cli_help_topics.h"
#include "app/memory_guard.h"
#include "cli/cli_command_line.h"
#include "cli/cli_run.h"
#include "cli/container_commands.h"
#include "cli/descriptor_stream.h"
#include "cli/files_command.h"
#include "cli/healing_run.h"
#include "cli/input_opening.h"
#include "cli/open_road.h"
#include "cli/tune_step.h"
#include "cli/viewer_road.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "core/files/braces.h"
#include "documents/office/office_rejected_exception.h"
#include "opening/input_opener.h"
#include "mcp/zkt_mcp_server.h"
#include "runtime/errors.h"
#include "runtime/thread_start.h"

namespace tarnik::qor::cli {
namespace {

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool OutputWasClosed(const CliEnvironment& environment) {
  auto* stream = dynamic_cast<DescriptorStream*>(environment.Stdout);
  return stream != nullptr && stream->Closed();
}

// Turns a failure into its one "zkt: " line and the run's exit code.
// Failures of no known kind (not derived from std::exception) are not this
// program's and go on.
int ReportFailure(const std::exception_ptr& failure, const CliRun& run) {
  try {
    std::rethrow_exception(failure);
  } catch (const OutputClosedError&) {
    // The reader of standard output went away (`| head`): it has what it
    // wanted, and what it read was found. The run ends quietly, and with 0
    // so that `set -o pipefail` scripts go on.
    return 0;
  } catch (const CancelledError&) {
    // A worker that saw the output close ends the others by cancelling.
    if (OutputWasClosed(run.Environment())) return 0;
    run.Err(run.T("中止しました", "Cancelled"));
  } catch (const std::exception& e) {
    if (CliRunner::IsOutOfMemory(failure)) {
      run.Err(app::MemoryGuard::RunMessage(run.Japanese()));
    } else if (const auto* braces = dynamic_cast<const core::BraceLimitException*>(&e)) {
      run.Err(braces->Message().For(run.Japanese()));
    } else if (const auto* office = dynamic_cast<const core::documents::OfficeRejectedException*>(&e)) {
      run.Err(run.T(office->Japanese(), office->English()));
    } else if (const auto* damage = dynamic_cast<const ContainerDamagedError*>(&e)) {
      run.Err(HealingRun::Damaged(*damage).For(run.Japanese()));
    } else if (IsThreadRefusal(e)) {
      run.Err(app::MemoryGuard::ThreadRefusalMessage(e.what()).For(run.Japanese()));
    } else {
      // I/O, invalid data, unsupported, access denied, argument and pattern
      // time-out failures carry their own message (in both languages when
      // the system has both); so does anything else the engines raise,
      // which ends the run the same way.
      const auto* failure = dynamic_cast<const ZktError*>(&e);
      if (failure != nullptr && run.Japanese() && failure->Japanese()) {
        run.Err(failure->Japanese()->c_str());
      } else {
        run.Err(e.what());
      }
    }
  }
  return 2;
}

// Runs the parsed command; `args` are the run's words, which the tune
// command reads again for its target.
int Dispatch(const CliInvocation& invocation, const std::vector<std::string>& args, const CliRun& run) {
  switch (invocation.Command) {
    case CliCommand::Help: {
      std::string text;
      if (invocation.HelpTopic) {
        text = app::CliHelpTopics::Find(*invocation.HelpTopic, run.Japanese(), "zkt").value_or(std::string());
      } else {
        text = std::string(app::CliHelpTopics::Usage(run.Japanese()));
      }
      run.Out().WriteLine(NormalizeLineEnds(text));
      return 0;
    }
    case CliCommand::Version:
      run.Out().WriteLine(app::AppEdition::VersionLine("zkt", app::AppEdition::VersionText(), run.Environment().BuildTag));
      return 0;
    case CliCommand::Tune:
      return TuneStep::RunAsync(args, run);
    case CliCommand::Info:
      return ContainerCommands::InfoAsync(*invocation.File, run);
    case CliCommand::Files:
      return FilesCommand::FilesAsync(invocation, run);
    case CliCommand::Extract:
      return ContainerCommands::ExtractAsync(invocation, run);
    case CliCommand::BuildExtra:
      return ContainerCommands::BuildExtraAsync(invocation, run);
    case CliCommand::ExtraStatus:
      for (const MessagePair& line :
           ExtraSections::Status(InputOpener::IndexPathFor(*invocation.File, run.Configuration().Context()))) {
        run.Out().WriteLine(line.For(run.Japanese()));
      }
      return 0;
    case CliCommand::Search:
    case CliCommand::Convert:
    case CliCommand::Cat:
    case CliCommand::Replace:
      if (invocation.Open == OpenMode::GuiOnly) return ViewerRoad::RunAsync(invocation, run);
      return OpenRoad::RunAsync(invocation, run);
  }
  return 2;
}

}  // namespace

void CliRunner::GuardOutOfMemory(bool japanese) { app::MemoryGuard::Install(japanese); }

bool CliRunner::IsOutOfMemory(const std::exception_ptr& failure) { return app::MemoryGuard::IsOutOfMemory(failure); }

int CliRunner::RunAsync(const std::vector<std::string>& args, const CliEnvironment& environment,
                        const CancellationToken& cancel) {
  OutputWriter out(*environment.Stdout);
  CliRun run(environment, out, cancel);

  if (mcp::ZktMcpServer::IsMcp(args)) {
    StreamBuffer errors_buffer(*environment.Stderr);
    std::ostream errors(&errors_buffer);
    auto* stdout_stream = dynamic_cast<DescriptorStream*>(environment.Stdout);
    const int output_fd = stdout_stream != nullptr ? stdout_stream->Fd() : STDOUT_FILENO;
    int code = mcp::ZktMcpServer::Run(std::vector<std::string>(args.begin() + 1, args.end()), environment.StdinFd,
                                      output_fd, errors, app::AppEdition::VersionText(), std::nullopt,
                                      environment.Configuration);
    errors.flush();
    return code;
  }

  CliParseResult parsed = CliCommandLine::Parse(args);
  if (!parsed.Ok()) {
    run.Err(parsed.ErrorText(run.Japanese()));
    run.ErrLine(run.T("使い方は zkt --help", "See zkt --help"));
    return 2;
  }
  const CliInvocation& invocation = *parsed.Invocation;

  int code = 2;
  try {
    code = Dispatch(invocation, args, run);
    out.Close();
  } catch (...) {
    code = ReportFailure(std::current_exception(), run);
    try {
      out.Close();
    } catch (const CancelledError&) {
      // Already failed; the output that could not be written adds nothing.
    } catch (const IoError&) {
    }
  }
  return code;
}

}  // namespace tarnik::qor::cli
