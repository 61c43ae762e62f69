// Hands a whole run to the viewer program: starts it with "--zkq" and the
// tool's own arguments in the same terminal, waits for it and takes its exit
// code as the tool's.
#pragma once

#include <string>
#include <vector>

namespace tarnik::qor::cli {

class WholeRunHandoff {
 public:
  // The viewer's exit code. Ctrl+C meanwhile reaches the viewer and leaves
  // the tool waiting for it. Raises ViewerStartError when the viewer cannot
  // be started.
  static int Run(const std::string& viewer_path, const std::vector<std::string>& args);
};

}  // namespace tarnik::qor::cli
