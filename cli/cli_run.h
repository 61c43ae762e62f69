// One run of the driver as its steps see it: the environment, the run's
// language with its text picker T and error-line writer Err, the buffered
// standard-output writer and the cancellation token. Lives on the driver's
// stack for the run.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_environment.h"
#include "cli/descriptor_stream.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

class CliRun {
 public:
  CliRun(const CliEnvironment& environment, OutputWriter& out, const CancellationToken& cancel)
      : environment_(environment), out_(out), cancel_(cancel) {}

  const CliEnvironment& Environment() const { return environment_; }
  bool Japanese() const { return environment_.Japanese; }
  const app::RunConfiguration& Configuration() const { return environment_.Configuration; }
  OutputWriter& Out() const { return out_; }
  const CancellationToken& Cancel() const { return cancel_; }

  // The text of the run's language.
  const std::string& T(const std::string& ja, const std::string& en) const { return Japanese() ? ja : en; }
  // One line "zkt: " + text on standard error.
  void Err(std::string_view text) const { ErrLine("zkt: " + std::string(text)); }
  // One line on standard error as it is (texts that carry their own prefix).
  void ErrLine(std::string_view line) const;

 private:
  const CliEnvironment& environment_;
  OutputWriter& out_;
  const CancellationToken& cancel_;
};

}  // namespace tarnik::qor::cli
