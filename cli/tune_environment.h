// What the tune command needs from the run that starts it: where the report
// and the progress go, the run's language, the names it shows and saves
// under, and the scan chosen for the target with its label and scale.
#pragma once

#include <string>

#include "cli/tune_runner.h"
#include "core/text/byte_stream.h"

namespace tarnik::qor::cli {

struct TuneEnvironment {
  // Standard output: the report and the settings lines.
  core::OutputStream* Output = nullptr;
  // Standard error: the measuring notice and progress, one whole line per write.
  core::OutputStream* Errors = nullptr;
  bool Japanese = false;
  std::string CommandName;
  // The folder under the per-user application-data folder whose settings
  // file --apply writes.
  std::string SettingsFolder;
  TuneRunner::ScanFunction Scan;
  std::string ScanLabel;
  double Scale = 1.0;
};

}  // namespace tarnik::qor::cli
