// The driver: dispatch, the failure list, the viewer and open roads and the
// two search roads.
#include "cli/cli_runner.h"

#include <exception>
#include <ostream>
#include <new>

#include "app/app_edition.h"
#include "app/cli_help_topics.h"
#include "app/memory_guard.h"
#include "cli/cli_command_line.h"
#include "container/sections/extra_sections.h"
#include "core/files/braces.h"
#include "documents/office/office_rejected_exception.h"
#include "investigation/investigation_io.h"
#include "mcp/zkt_mcp_server.h"
#include "runtime/errors.h"

namespace tarnik::qor::cli {
namespace {

// A road whose work has not been built into this program yet.
[[noreturn]] void NotYet(const CliRun& run, const std::string& ja, const std::string& en) {
  throw UnsupportedError(run.T("この版ではまだ使えません: " + ja, en + " is not available in this build yet"));
}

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

// Turns a failure into its one "zkt: " line. Failures of no known kind (not
// derived from std::exception) are not this program's and go on.
void ReportFailure(const std::exception_ptr& failure, const CliRun& run) {
  try {
    std::rethrow_exception(failure);
  } catch (const OutputClosedError&) {
    // The reader of standard output went away (`| head`): end quietly.
  } catch (const CancelledError&) {
    if (!OutputWasClosed(run.Environment())) run.Err(run.T("中止しました", "Cancelled"));
  } catch (const std::exception& e) {
    if (CliRunner::IsOutOfMemory(failure)) {
      run.Err(MemoryGuard::RunMessage(run.Japanese()));
    } else if (const auto* braces = dynamic_cast<const core::BraceLimitException*>(&e)) {
      run.Err(braces->MessageFor(run.Japanese()));
    } else if (const auto* office = dynamic_cast<const core::documents::OfficeRejectedException*>(&e)) {
      run.Err(run.T(office->Japanese(), office->English()));
    } else {
      // I/O, invalid data, unsupported, access denied, argument and pattern
      // time-out failures carry their own message; so does anything else
      // the engines raise, which ends the run the same way.
      run.Err(e.what());
    }
  }
}

}  // namespace

void CliRunner::GuardOutOfMemory(bool japanese) { MemoryGuard::Install(japanese); }

bool CliRunner::IsOutOfMemory(const std::exception_ptr& failure) { return MemoryGuard::IsOutOfMemory(failure); }

int64_t CliRunner::StreamChunkBytesFor(int64_t total_bytes, int32_t workers) {
  constexpr int64_t kMinimum = int64_t{64} << 20;
  const int64_t parts = 4 * static_cast<int64_t>(workers < 1 ? 1 : workers);
  const int64_t chunk = total_bytes <= 0 ? 0 : (total_bytes + parts - 1) / parts;
  return chunk < kMinimum ? kMinimum : chunk;
}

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
                                      output_fd, errors, AppEdition::VersionText());
    errors.flush();
    return code;
  }

  CliParseResult parsed = CliCommandLine::Parse(args);
  if (!parsed.Ok()) {
    run.Err(parsed.Error(run.Japanese()));
    run.ErrLine(run.T("使い方は zkt --help", "See zkt --help"));
    return 2;
  }
  const CliInvocation& invocation = *parsed.Invocation;
  const bool suppress = invocation.NoExtra || invocation.Command == CliCommand::Cat ||
                        invocation.Command == CliCommand::Extract || invocation.Command == CliCommand::Replace;
  ExtraSections::SuppressScope suppression(suppress);

  int code = 2;
  try {
    code = Dispatch(invocation, run);
    out.Close();
  } catch (...) {
    code = 2;
    ReportFailure(std::current_exception(), run);
    try {
      out.Close();
    } catch (const CancelledError&) {
      // Already failed; the output that could not be written adds nothing.
    } catch (const IoError&) {
    }
  }
  return code;
}

int CliRunner::Dispatch(const CliInvocation& invocation, const CliRun& run) {
  switch (invocation.Command) {
    case CliCommand::Help: {
      std::string text;
      if (invocation.HelpTopic) {
        text = CliHelpTopics::Find(*invocation.HelpTopic, run.Japanese(), "zkt").value_or(std::string());
      } else {
        text = std::string(CliHelpTopics::Usage(run.Japanese()));
      }
      run.Out().WriteLine(NormalizeLineEnds(text));
      return 0;
    }
    case CliCommand::Version:
      run.Out().WriteLine(AppEdition::VersionLine("zkt", AppEdition::VersionText(), run.Environment().BuildTag));
      return 0;
    case CliCommand::Tune:
      NotYet(run, "スレッド数の測定（--tune）", "the thread measurement (--tune)");
    case CliCommand::Info:
      return InfoAsync(*invocation.File, run);
    case CliCommand::Files:
      return FilesAsync(invocation, run);
    case CliCommand::Extract:
      return ExtractAsync(invocation, run);
    case CliCommand::BuildExtra:
      return BuildExtraAsync(invocation, run);
    case CliCommand::ExtraStatus:
      for (const std::string& line :
           ExtraSections::Status(investigation::InvestigationIo::IndexPathFor(*invocation.File), run.Japanese())) {
        run.Out().WriteLine(line);
      }
      return 0;
    case CliCommand::Search:
    case CliCommand::Convert:
    case CliCommand::Cat:
    case CliCommand::Replace:
      if (invocation.Open == OpenMode::GuiOnly) return ViewerRoad(invocation, run);
      return OpenRoad(invocation, run);
  }
  return 2;
}

int CliRunner::ViewerRoad(const CliInvocation& invocation, const CliRun& run) {
  NotYet(run, "アプリでの実行（-open）", "running in the app (-open)");
}

int CliRunner::OpenRoad(const CliInvocation& invocation, const CliRun& run) {
  NotYet(run, "検索", "searching");
}

}  // namespace tarnik::qor::cli
