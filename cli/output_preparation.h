// Before a run writes: the refusal of an -out that names a file the run
// reads, the print options its command line asks for, and where its output
// goes (-out or standard output).
#pragma once

#include <memory>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "opening/opened_input.h"
#include "investigation/output/output_sink.h"
#include "investigation/output/print_options.h"

namespace tarnik::qor::cli {

class OutputPreparation {
 public:
  // -out names a file the run reads: any listed input (an archive for its
  // members) or the container read in its place, however it is spelled.
  // Says so and gives true; --force changes nothing. Checked before
  // anything is opened or built: moving the output into place would
  // destroy what is being read.
  static bool RefuseOutputOverInput(const CliInvocation& invocation, const CliRun& run);

  // How the run over `opened` prints, from its command line.
  static investigation::PrintOptions PrintOptionsFor(const CliInvocation& invocation,
                                                     const OpenedInput& opened);
  // Where the run writes: the -out file (created now; replaced only with
  // --force; a device, a pipe or a descriptor written into through the
  // replay of a run made again), else standard output, after what the run
  // had written there so far.
  static std::unique_ptr<investigation::OutputSink> OutputOf(const CliInvocation& invocation, const CliRun& run);
};

}  // namespace tarnik::qor::cli
