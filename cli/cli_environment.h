// What one run of zkt needs from its host: the standard streams, the build
// tag, the viewer launcher, the default hit limit, the language and the
// configuration read at start-up. The
// driver reads it and never changes it; tests build their own.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/run_configuration.h"
#include "core/text/byte_stream.h"
#include "investigation/output/replayed_output.h"

namespace tarnik::qor::cli {

struct CliEnvironment {
  // Raw standard output; the driver puts its own buffered writer on top.
  core::OutputStream* Stdout = nullptr;
  // Standard error; every line is written whole and flushed.
  core::OutputStream* Stderr = nullptr;
  std::string BuildTag;
  // (document path or none, request JSON or none) -> whether a viewer started.
  std::function<bool(const std::optional<std::string>&, const std::optional<std::string>&)> LaunchViewer;
  // The hit limit of a search without -limit; 0 means none.
  std::function<int32_t()> DefaultHitLimit = DefaultHitLimitFromSettings;
  int StdinFd = STDIN_FILENO;
  bool Japanese = false;
  // What the process read from its environment and settings at start-up.
  app::RunConfiguration Configuration;
  // What earlier attempts of a run made again sent into a device, a pipe or
  // a descriptor named by -out (none outside such a run).
  investigation::ReplayedOutput::Written* DirectOutputReplay = nullptr;

  // "SearchMaxHits" of the settings file; 0 when it cannot be read.
  static int32_t DefaultHitLimitFromSettings();
};

}  // namespace tarnik::qor::cli
