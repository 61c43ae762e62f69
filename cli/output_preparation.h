// Before a run writes: the refusal of an -out that names a file the run
// reads, and how a search shows its hits (the HitOutput its invocation asks
// for, with the name a single input's hits carry).
#pragma once

#include <string>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "cli/result_output.h"
#include "opening/opened_input.h"

namespace tarnik::qor::cli {

class OutputPreparation {
 public:
  // -out names a file the run reads: any listed input (an archive for its
  // members) or the container read in its place, however it is spelled.
  // Says so and gives true; --force changes nothing. Checked before
  // anything is opened or built: moving the output into place would
  // destroy what is being read.
  static bool RefuseOutputOverInput(const CliInvocation& invocation, const CliRun& run);

  static HitOutput HitOutputFor(const CliInvocation& invocation, const OpenedInput& opened);
  // The name a single input's hits carry with -H: the source a container
  // was made from when a container is named, else the argument as written.
  static std::string DisplayName(const CliInvocation& invocation, const OpenedInput& opened);
};

}  // namespace tarnik::qor::cli
