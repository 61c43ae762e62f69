#include "cli/whole_run_handoff.h"

#include <signal.h>

#include "cli/compiled_regex_route.h"
#include "cli/signal_actions.h"
#include "cli/start_info.h"
#include "cli/viewer_process.h"

namespace tarnik::qor::cli {

int WholeRunHandoff::Run(const std::string& viewer_path, const std::vector<std::string>& args, bool trace) {
  StartInfo start;
  start.Program = viewer_path;
  start.Arguments.reserve(args.size() + 1);
  start.Arguments.push_back("--zkq");
  start.Arguments.insert(start.Arguments.end(), args.begin(), args.end());

  // Ctrl+C is the viewer's while it runs; the tool keeps waiting for its
  // exit code.
  SignalActions interrupts({SIGINT}, SIG_IGN);
  if (trace) CompiledRegexRoute::MarkSpawn(start);
  const pid_t pid = ViewerProcess::Start(start);
  const int code = ViewerProcess::Wait(pid);
  if (trace) CompiledRegexRoute::TraceHandoffFinished("zkt", viewer_path);
  return code;
}

}  // namespace tarnik::qor::cli
