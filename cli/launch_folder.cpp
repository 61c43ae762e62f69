/*
 * Stores the current folder in the start settings of a child process, or leaves them untouched on
 * failure.
 */
#include "cli/launch_folder.h"

#include <filesystem>
#include <system_error>

namespace tarnik::qor::cli {

void LaunchFolder::Pass(StartInfo& start) {
  std::error_code ec;
  const std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec || current.empty()) return;
  start.SetEnvironment("ZK_LAUNCH_DIR", current.string());
}

}  // namespace tarnik::qor::cli
