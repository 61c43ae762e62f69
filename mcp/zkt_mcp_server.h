// The `zkt mcp` sub-command: prepares the process, reads the options and
// the allow-list files, builds the sandbox of allowed folders, finds the
// bundled samples and serves the tools over the two descriptors it is given
// until the input ends.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/run_configuration.h"

namespace tarnik::qor::mcp {

class ZktMcpServer {
 public:
  // The first argument is exactly "mcp".
  static bool IsMcp(const std::vector<std::string>& args);


  // Runs the server with the arguments after "mcp", reading requests from
  // `input_fd` and answering on `output_fd`; warnings and start-up errors go
  // to `errors`. Returns the exit code: 0 at the end of the input or after
  // the help, 2 for a refused start or when an answer cannot be written.
  // When `output_fd` is the process's standard output, the server takes it
  // over: answers go to a duplicate, and descriptor 1 (with everything
  // printed through it) points at /dev/null while serving, so that no stray
  // print can corrupt the protocol. The tools work as `configuration` says;
  // `samples`, when given, is the folder of sample containers.
  static int Run(const std::vector<std::string>& args, int input_fd, int output_fd, std::ostream& errors,
                 const std::string& version, const std::optional<std::string>& samples = std::nullopt,
                 const app::RunConfiguration& configuration = {});

  // The folder of sample containers: `configured` (ZKT_SAMPLES_DIR) when not
  // empty, else "samples" beside the executable (or in its "../Resources").
  static std::optional<std::string> FindSamples(const std::string& configured);

  static std::string Instructions();
  static std::string HelpText();
};

}  // namespace tarnik::qor::mcp
