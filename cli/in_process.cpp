#include "cli/in_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "app/app_edition.h"
#include "app/cli_language.h"
#include "app/cli_settings.h"
#include "app/run_configuration.h"
#include "app/startup_hooks.h"
#include "cli/cli_runner.h"
#include "cli/descriptor_stream.h"
#include "cli/gui_locator.h"
#include "cli/signal_actions.h"
#include "cli/viewer_start_error.h"
#include "cli/whole_run_handoff.h"
#include "cli/whole_run_route.h"
#include "core/text/encoding_detector.h"
#include "mcp/zkt_mcp_server.h"
#include "runtime/posix_file.h"
#include "runtime/test_hold.h"
#include "runtime/thread_room.h"

namespace tarnik::qor::cli {
namespace {

// The run the stop signals cancel; set while a run is in progress.
std::atomic<CancellationSource*> g_run{nullptr};

void OnStop(int) {
  // Only an atomic load and store happen here, which is safe in a signal
  // handler.
  if (CancellationSource* run = g_run.load()) run->Cancel();
}

// Standard error as a text writer: whole lines, never buffered.
void WriteError(const std::string& line) {
  std::string whole = line + "\n";
  int ignored;
  FileHandle(STDERR_FILENO).WriteFull(whole.data(), whole.size(), ignored);
}

}  // namespace

const std::string& InProcess::VersionText() { return app::AppEdition::VersionText(); }

int InProcess::Run(const std::vector<std::string>& args) {
  const bool mcp = mcp::ZktMcpServer::IsMcp(args);
  // The environment is read here, once; everything below gets its values.
  app::RunConfiguration configuration = app::RunConfiguration::FromEnvironment();
  TestHold::Arm(configuration.HoldStep, configuration.HoldFolder);
  app::StartupHooks::Install();
  // A heavy expression run over a large input goes to the viewer as a whole
  // when the viewer is there; its exit code is the run's.
  if (!mcp && WholeRunRoute::ShouldHandOff(args, configuration)) {
    if (std::optional<std::string> viewer = GuiLocator::Find()) {
      try {
        return WholeRunHandoff::Run(*viewer, args, configuration.Trace);
      } catch (const ViewerStartError& e) {
        WriteError("zkt: " + e.Text().For(app::CliLanguage::IsJapaneseFromSettings(app::CliSettings::PathFor("TarnikQor"))));
        return 2;
      }
    }
  }
  core::EncodingDetector::EnsureCodePagesRegistered();

  // Before anything sizes its work by the processors: under a limit on
  // threads or memory the run is planned for as many as can be started.
  ThreadRoom::Fit();
  const std::string settings = app::CliSettings::PathFor("TarnikQor");
  configuration.ResolveMaxThreads(settings, [](const std::string& text) { WriteError("zkt: " + text); });

  // A closed pipe shows up as EPIPE on the write instead of killing the
  // process, so the run can end in order.
  ::signal(SIGPIPE, SIG_IGN);
  CancellationSource cancellation;
  g_run.store(&cancellation);
  // Ctrl+C, SIGTERM (kill, timeout, service managers) and SIGHUP (a closed
  // terminal) cancel the run instead of ending the process, so that it
  // removes the containers and output files it was writing. The handler
  // stays until the run has cleaned up: a second signal right after the
  // first must not end the process half way through that. The agent server
  // keeps the default actions: it writes no files, and it waits on standard
  // input where no token reaches, so only they end it.
  std::optional<SignalActions> stop_signals;
  if (!mcp) stop_signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP}, OnStop);
  const bool japanese = app::CliLanguage::IsJapaneseFromSettings(settings);
  CliRunner::GuardOutOfMemory(japanese);

  DescriptorStream out(STDOUT_FILENO);
  DescriptorStream err(STDERR_FILENO);
  CliEnvironment environment;
  environment.Stdout = &out;
  environment.Stderr = &err;
  environment.BuildTag = app::AppEdition::BuildNumber();
  environment.LaunchViewer = &InProcess::LaunchViewer;
  environment.Japanese = japanese;
  environment.Configuration = std::move(configuration);
  int code = CliRunner::RunAsync(args, environment, cancellation.Token());
  stop_signals.reset();
  g_run.store(nullptr);
  return code;
}

}  // namespace tarnik::qor::cli
