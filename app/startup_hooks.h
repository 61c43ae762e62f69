// Process-wide hooks the command line and the agent server install once at
// start-up: wildcards never pick up the program's own containers, and the
// file-specification help says so.
#pragma once

namespace tarnik::qor::app {

class StartupHooks {
 public:
  // Does its work once per process; later and concurrent calls return.
  static void Install();
};

}  // namespace tarnik::qor::app
