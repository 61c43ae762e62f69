// The request launch of a run: the viewer started with the run's pipeline
// as request JSON and, after a search it can take over, the result file
// written for it; or the reason it did not start.
#pragma once

#include <optional>
#include <string>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "cli/gui_handoff.h"

namespace tarnik::qor::cli {

class ViewerLaunch {
 public:
  // False, with the reason on standard error and no result file left
  // behind, when the viewer did not start. The document is `document_path`,
  // else the invocation's file.
  static bool LaunchGui(const CliInvocation& invocation, const CliRun& run, const GuiHandoff* handoff,
                        const std::optional<std::string>& document_path,
                        const std::optional<std::string>& bundle_specification);
};

}  // namespace tarnik::qor::cli
