// The files command (`zkt SPEC --files`): lists what a file specification
// covers without searching, and the expansion the output check shares.
#pragma once

#include <optional>
#include <string>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "core/files/file_set.h"
#include "core/files/ignore_options.h"

namespace tarnik::qor::cli {

class FilesCommand {
 public:
  // The numbered files on standard output, missing items and what ignore
  // rules left out on standard error; 2 when nothing is covered.
  static int FilesAsync(const CliInvocation& invocation, const CliRun& run);
  // A bundle or several files are expanded with their ignore rules and
  // archive entries; any other name is one file when it exists, else missing.
  static core::FileSet::Result ExpandFiles(const std::string& specification,
                                           const std::optional<core::IgnoreOptions>& ignore,
                                           const core::UserFolders& folders = {});
};

}  // namespace tarnik::qor::cli
