// The viewer launch of the driver.
#include "cli/cli_runner.h"

namespace tarnik::qor::cli {

bool CliRunner::LaunchGui(const CliInvocation&, const CliRun& run, const std::optional<std::string>&,
                          const std::optional<std::string>&) {
  run.Err(run.T("この版ではまだ使えません: アプリでの表示（-open）", "opening in the app (-open) is not available in this build yet"));
  return false;
}

}  // namespace tarnik::qor::cli
