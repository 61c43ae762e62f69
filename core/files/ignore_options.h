// The command-line switches that decide which ignore rules a wildcard
// expansion honours: "--no-ignore", "--ignore-file FILE" (repeatable) and
// "--no-ignore-files".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/message_pair.h"

namespace tarnik::core {

struct IgnoreTakeResult;

// Where the user's git configuration lies, as the environment named it at
// start-up: HOME (empty: the home folder of the password database) and
// XDG_CONFIG_HOME (empty: HOME/.config).
struct UserFolders {
  std::string Home;
  std::string ConfigHome;
  bool operator==(const UserFolders&) const = default;
};

struct IgnoreOptions {
  // Per-folder rule files and git's global excludes file are honoured.
  bool Enabled = true;
  // Rule files named with "--ignore-file", in order.
  std::optional<std::vector<std::string>> ExtraFiles;
  // The files of ExtraFiles are honoured.
  bool ExtraEnabled = true;

  bool operator==(const IgnoreOptions&) const = default;
  std::string ToString() const;

  // Takes the three switches out of args wherever they stand; the other
  // words keep their order. Options are absent when no switch was given.
  static IgnoreTakeResult Take(const std::vector<std::string>& args);
};

struct IgnoreTakeResult {
  std::optional<IgnoreOptions> Options;
  std::vector<std::string> Rest;
  std::optional<MessagePair> Error;
};

}  // namespace tarnik::core
