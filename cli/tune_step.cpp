/*
 * Turns the run's words into a tune command call: the first word that is not a "--" option becomes
 * the target, and the target decides the scan.
 */
#include "cli/tune_step.h"

#include <optional>

#include "cli/tune_command.h"
#include "cli/tune_scan.h"

namespace tarnik::qor::cli {

int TuneStep::RunAsync(const std::vector<std::string>& args, const CliRun& run) {
  std::optional<std::string> target;
  // Starts at 1, so the first word is never taken as the target. Without a target the plain scan
  // is chosen.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) {
      target = args[i];
      break;
    }
  }
  const TuneScan::Choice choice = TuneScan::For(target, run.Configuration().Search());
  // The report goes to the stream below the run's writer.
  run.Out().Flush();
  TuneEnvironment environment;
  environment.Output = run.Environment().Stdout;
  environment.Errors = run.Environment().Stderr;
  environment.Japanese = run.Japanese();
  environment.CommandName = "zkt";
  environment.SettingsFolder = "TarnikQor";
  environment.Scan = choice.Scan;
  environment.ScanLabel = run.T(choice.LabelJa, choice.LabelEn);
  // Must come from the same choice as the scan, since a container scan counts expanded text while
  // the storage delivers container bytes.
  environment.Scale = choice.ExpandRatio;
  return TuneCommand::TuneAsync(
      args, environment, [&run](const std::string& ja, const std::string& en) { return run.T(ja, en); },
      [&run](const std::string& text) { run.Err(text); }, run.Cancel());
}

}  // namespace tarnik::qor::cli
