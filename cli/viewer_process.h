// Starts the viewer program and waits for it: the small process layer under
// both launches (a request zkt does not wait for, and a whole run it does).
#pragma once

#include <sys/types.h>

#include "cli/start_info.h"

namespace tarnik::qor::cli {

class ViewerProcess {
 public:
  // The started process. The signals zkt handles or ignores itself (Ctrl+C,
  // a closed pipe) are back at their defaults in it, and no signal is
  // blocked. Raises ViewerStartError when the program cannot be run.
  static pid_t Start(const StartInfo& start);
  // Waits without a time limit: the exit code, or 128 + the signal that
  // ended it.
  static int Wait(pid_t pid);
};

}  // namespace tarnik::qor::cli
