// Tells a viewer started for a request where zkt was started, so that
// relative paths mean the same to both programs.
#pragma once

#include "cli/start_info.h"

namespace tarnik::qor::cli {

class LaunchFolder {
 public:
  // Sets ZK_LAUNCH_DIR to the current folder as an absolute path; nothing
  // when the current folder cannot be read (the launch goes on without it).
  static void Pass(StartInfo& start);
};

}  // namespace tarnik::qor::cli
