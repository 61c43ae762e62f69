// The driver's step for --tune: the scan for the target is chosen and the
// tune command runs with the run's streams and language.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_run.h"

namespace tarnik::qor::cli {

class TuneStep {
 public:
  // `args` are the run's words, which name the target; the tune command's
  // exit code.
  static int RunAsync(const std::vector<std::string>& args, const CliRun& run);
};

}  // namespace tarnik::qor::cli
