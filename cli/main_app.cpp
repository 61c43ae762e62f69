#include "cli/main_app.h"

#include <signal.h>

#include "cli/compiled_regex_route.h"
#include "cli/start_info.h"
#include "cli/viewer_process.h"

namespace tarnik::qor::cli {
namespace {

// Ctrl+C is the viewer's while it runs; the tool keeps waiting for its exit
// code. The previous disposition comes back on every path.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &previous_);
  }
  ~InterruptsIgnored() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace

int MainApp::Run(const std::string& viewer_path, const std::vector<std::string>& args) {
  StartInfo start;
  start.Program = viewer_path;
  start.Arguments.reserve(args.size() + 1);
  start.Arguments.push_back("--zkq");
  start.Arguments.insert(start.Arguments.end(), args.begin(), args.end());

  InterruptsIgnored interrupts;
  CompiledRegexRoute::MarkSpawn(start);
  const pid_t pid = ViewerProcess::Start(start);
  const int code = ViewerProcess::Wait(pid);
  CompiledRegexRoute::TraceHandoffFinished("zkt", viewer_path);
  return code;
}

}  // namespace tarnik::qor::cli
