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
  // be started. A traced run (ZK_TRACE=1) tells the viewer when it started
  // it and says on standard error when it ended.
  static int Run(const std::string& viewer_path, const std::vector<std::string>& args, bool trace = false);
};

}  // namespace tarnik::qor::cli
