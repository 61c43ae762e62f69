// What a caller asks of the opening: the target and how to open it, as one
// value that the dispatcher hands on to the road it picks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/files/ignore_options.h"
#include "opening/first_search.h"
#include "opening/run_context.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

// Every member has a default, so that a caller names only what it sets:
// InputOpener::OpenAsync({.Path = path, .Search = search}).
struct OpenRequest {
  // A file, a container, a file specification or an archive-entry
  // specification.
  std::string Path{};
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  std::function<void(const MessagePair&)> Progress{};
  CancellationToken Cancel{};
  // The run's first search, when the container may be built during it.
  std::optional<FirstSearch> Search{};
  // Builds the container anew even when it is current (a bundle is moved
  // aside first).
  bool Rebuild = false;
  // Matters only to inputs of many files.
  std::optional<core::IgnoreOptions> Ignore{};
  // A container path a convert asked for (ends in ".tnkz").
  std::optional<std::string> ConvertTo{};
  // The stored cell values of spreadsheets rather than their shown text.
  bool Raw = false;
  RunContext Context{};
};

}  // namespace tarnik::qor
