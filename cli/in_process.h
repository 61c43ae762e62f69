// The host of one zkt process: prepares process-wide state in a fixed order
// (container exclusions, code pages, version, thread ceiling), hands a heavy
// run to the viewer as a whole, makes Ctrl+C, SIGTERM and SIGHUP cancel the
// run instead of killing it, lets a closed output pipe end the run quietly,
// guards against running out of memory, and runs the driver with the
// viewer's launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnik::qor::cli {

class InProcess {
 public:
  // The exit code of the run.
  static int Run(const std::vector<std::string>& args);
  static const std::string& VersionText();

  // ---- The viewer (in_process_viewer.cpp) ----
  // Starts the viewer with these arguments without waiting for it: false
  // when there is no viewer; ViewerStartError when it is there but cannot
  // be started.
  static bool LaunchGui(const std::vector<std::string>& args);
  // The request launch the run environment carries: "--zkq-open", then the
  // request JSON (Base64) after "--zkq-pipeline" when there is one, then the
  // document when there is one.
  static bool LaunchViewer(const std::optional<std::string>& document_path,
                           const std::optional<std::string>& request_json);
};

}  // namespace tarnik::qor::cli
