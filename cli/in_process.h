// The host of one zkt process: prepares process-wide state in a fixed order
// (container exclusions, code pages, version, thread ceiling), makes Ctrl+C
// cancel the run instead of killing it, lets a closed output pipe end the
// run quietly, guards against running out of memory, and runs the driver.
#pragma once

#include <string>
#include <vector>

namespace tarnik::qor::cli {

class InProcess {
 public:
  // The exit code of the run.
  static int Run(const std::vector<std::string>& args);
  static const std::string& VersionText();
};

}  // namespace tarnik::qor::cli
