// The viewer road of a run with "-open" written first: the viewer runs the
// command itself, so zkt only converts an input the viewer cannot read (a
// bundle, map data, an office document, a compressed file) and starts it.
#pragma once

#include <string>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"

namespace tarnik::qor::cli {

class ViewerRoad {
 public:
  // 0 when the viewer started, else 2.
  static int RunAsync(const CliInvocation& invocation, const CliRun& run);
  // The input must be converted before the viewer can take it: map data, a
  // Word, Excel or PDF document, or a readable compressed file (not zip).
  static bool NeedsConversion(const std::string& path);
};

}  // namespace tarnik::qor::cli
