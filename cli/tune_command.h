// The tune command's body: checks the target, measures with the environment's
// scan, prints the report and, with --apply, saves the recommended thread
// count as "MaxThreads" in the per-user settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tune_environment.h"
#include "core/text/byte_stream.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

class TuneCommand {
 public:
  // (japanese, english) -> the text of the run's language.
  using Pick = std::function<std::string(const std::string&, const std::string&)>;
  // Prints one error line ("zkt: " is the writer's).
  using ErrorWriter = std::function<void(const std::string&)>;

  // `args` start with "--tune". Returns the exit code: 0 done, 2 for a
  // missing target, a failed measurement or settings that could not be
  // saved. Failures other than input/output, invalid data and access (a
  // cancellation among them) propagate.
  static int TuneAsync(const std::vector<std::string>& args, const TuneEnvironment& environment, const Pick& pick,
                       const ErrorWriter& error, const CancellationToken& cancel);
  // The text and "\n" as UTF-8.
  static void WriteLineAsync(core::OutputStream& stream, std::string_view text, const CancellationToken& cancel);
};

}  // namespace tarnik::qor::cli
