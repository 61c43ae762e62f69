// The request launch of the viewer: found beside the executable, started on
// its own and never waited for.
#include "cli/gui_locator.h"
#include "cli/in_process.h"
#include "cli/launch_folder.h"
#include "cli/start_info.h"
#include "cli/viewer_process.h"
#include "runtime/base64.h"

namespace tarnik::qor::cli {

bool InProcess::LaunchGui(const std::vector<std::string>& args) {
  const std::optional<std::string> viewer = GuiLocator::Find();
  if (!viewer) return false;
  StartInfo start;
  start.Program = *viewer;
  start.Arguments = args;
  start.Detached = true;
  LaunchFolder::Pass(start);
  // Nothing of the viewer is awaited: it outlives the tool, and when the
  // tool ends it is handed to the system like any orphan.
  ViewerProcess::Start(start);
  return true;
}

bool InProcess::LaunchViewer(const std::optional<std::string>& document_path,
                             const std::optional<std::string>& request_json) {
  std::vector<std::string> args = {"--zkq-open"};
  if (request_json) {
    args.push_back("--zkq-pipeline");
    args.push_back(Base64Encode(*request_json));
  }
  if (document_path) args.push_back(*document_path);
  return LaunchGui(args);
}

}  // namespace tarnik::qor::cli
