// The driver of one run of zkt: hands `zkt mcp` to the agent server, parses
// the command line, dispatches the command, chooses for a search between
// streaming its hits in file order and running the pipeline, writes the
// result, reports on standard error and maps every failure to one "zkt: "
// line and an exit code. Stateless: a run travels in its arguments.
//
// The class spans several source files, one per concern: cli_runner.cpp (the
// driver and the search roads), cli_runner_commands.cpp (the small commands),
// cli_runner_viewer.cpp (the viewer launch).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_environment.h"
#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "cli/gui_handoff.h"
#include "cli/result_output.h"
#include "core/files/file_set.h"
#include "investigation/opened_input.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

class CliRunner {
 public:
  // The exit code: 0 found / done, 1 nothing found, 2 any error.
  static int RunAsync(const std::vector<std::string>& args, const CliEnvironment& environment,
                      const CancellationToken& cancel);
  // Installs the last-resort out-of-memory hook; once, before the run.
  static void GuardOutOfMemory(bool japanese);
  static bool IsOutOfMemory(const std::exception_ptr& failure);

  // ceil(total / (4 x workers)), at least 64 MiB.
  static int64_t StreamChunkBytesFor(int64_t total_bytes, int32_t workers);
  // The input must be converted before the viewer can take it: map data,
  // a Word, Excel or PDF document, or a readable compressed file (not zip).
  static bool NeedsConversion(const std::string& path);

  // ---- Small commands (cli_runner_commands.cpp) ----
  static int ConvertAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened, const CliRun& run);
  static int CatAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened, const CliRun& run);
  static int ReplaceAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                          const CliRun& run);
  static int ExtractAsync(const CliInvocation& invocation, const CliRun& run);
  static int InfoAsync(const std::string& file, const CliRun& run);
  static int FilesAsync(const CliInvocation& invocation, const CliRun& run);
  static core::FileSet::Result ExpandFiles(const std::string& specification,
                                           const std::optional<core::IgnoreOptions>& ignore);
  static int BuildExtraAsync(const CliInvocation& invocation, const CliRun& run);
  // The tune command with the run's words, which name its target (cli_runner_tune.cpp).
  static int TuneAsync(const std::vector<std::string>& args, const CliRun& run);

  // ---- The viewer (cli_runner_viewer.cpp) ----
  // Starts the viewer with the run's request (and, given a hand-off, the
  // result file written for it); false, with the reason on standard error
  // and no result file left behind, when it did not start. The document is
  // `document_path`, else the invocation's file.
  static bool LaunchGui(const CliInvocation& invocation, const CliRun& run, const GuiHandoff* handoff,
                        const std::optional<std::string>& document_path,
                        const std::optional<std::string>& bundle_specification);

  // The name a single input's hits carry with -H: the source a container
  // was made from when a container is named, else the argument as written.
  static std::string DisplayName(const CliInvocation& invocation, const investigation::OpenedInput& opened);
  // The search to stream, or null when the run must take the pipeline road.
  static const investigation::GrepStage* CanStream(const CliInvocation& invocation,
                                                   const investigation::OpenedInput& opened, int32_t hit_limit,
                                                   bool for_viewer);

 private:
  struct SearchOutcome {
    int Code = 2;
    // A limit cut the result off.
    bool CutOff = false;
    // What the viewer is handed after a run with "-open" written last.
    std::optional<GuiHandoff> Handoff;
  };

  static HitOutput OutputOf(const CliInvocation& invocation, const investigation::OpenedInput& opened);
  // -out names a file the run reads: any listed input (an archive for its
  // members) or the container read in its place, however it is spelled.
  // Says so and gives true; --force changes nothing (cli_runner_commands.cpp).
  static bool RefuseOutputOverInput(const CliInvocation& invocation, const CliRun& run);
  static int Dispatch(const CliInvocation& invocation, const CliRun& run);
  static int ViewerRoad(const CliInvocation& invocation, const CliRun& run);
  static int OpenRoad(const CliInvocation& invocation, const CliRun& run);
  static int RunOpenedAsync(const CliInvocation& invocation, investigation::OpenedInput& opened, const CliRun& run);
  static SearchOutcome SearchAsync(const CliInvocation& invocation, investigation::OpenedInput& opened,
                                   const CliRun& run);
  static SearchOutcome StreamSearchAsync(const CliInvocation& invocation, investigation::OpenedInput& opened,
                                         const investigation::GrepStage& grep, int32_t hit_limit, const CliRun& run,
                                         std::chrono::steady_clock::time_point started);
};

}  // namespace tarnik::qor::cli
