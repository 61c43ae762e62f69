#include "cli/cli_run.h"

#include "app/cli_settings.h"

namespace tarnik::qor::cli {

int32_t CliEnvironment::DefaultHitLimitFromSettings() {
  try {
    return app::CliSettings::ReadSearchMaxHitsFrom(app::CliSettings::PathFor("TarnikQor"));
  } catch (const IoError&) {
    // No per-user folder: there are no settings, so no default limit.
    return 0;
  }
}

void CliRun::ErrLine(std::string_view line) const {
  if (environment_.Stderr == nullptr) return;
  std::string whole(line);
  whole.push_back('\n');
  try {
    environment_.Stderr->Write(std::string_view(whole));
    environment_.Stderr->Flush();
  } catch (const CancelledError&) {
    // Standard error was closed by its reader: there is nowhere left to say
    // anything, and the run's exit code still tells.
  } catch (const IoError&) {
  }
}

}  // namespace tarnik::qor::cli
