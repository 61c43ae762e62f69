/*
 * Resolves a specification with ExpandFiles and prints the files found as numbered, tab-separated
 * lines, while notices about missing and ignored items go to the error stream.
 */
#include "cli/files_command.h"

#include "container/format/zip_entry_spec.h"
#include "runtime/file_checks.h"

namespace tarnik::qor::cli {

core::FileSet::Result FilesCommand::ExpandFiles(const std::string& specification,
                                                const std::optional<core::IgnoreOptions>& ignore,
                                                const core::UserFolders& folders) {
  if (ZipEntrySpec::NeedsBundle(specification) || core::FileSet::IsMultiple(specification)) {
    return ZipEntrySpec::Expand(specification, ignore, folders);
  }
  core::FileSet::Result result;
  if (PathExists(specification)) {
    result.Files.push_back(specification);
  } else {
    result.Missing.push_back(specification);
  }
  return result;
}

int FilesCommand::FilesAsync(const CliInvocation& invocation, const CliRun& run) {
  const bool ja = run.Japanese();
  core::FileSet::Result result =
      ExpandFiles(*invocation.File, invocation.Ignore, run.Configuration().Context().Folders);
  // Missing items are named before the empty check, so a run that finds nothing still says what it
  // looked for. Some missing items beside found ones do not change the exit code 0.
  for (const std::string& item : result.Missing) run.ErrLine(result.MissingNotice(item, "zkt").For(ja));
  if (result.Files.empty()) return 2;
  for (size_t i = 0; i < result.Files.size(); ++i) {
    run.Out().WriteLine(std::to_string(i + 1) + "\t" + result.Files[i]);
  }
  if (std::optional<MessagePair> notice = result.IgnoredNotice("zkt")) {
    // Flushed so that the notice follows the list when both streams share a terminal.
    run.Out().Flush();
    run.ErrLine(notice->For(ja));
  }
  return 0;
}

}  // namespace tarnik::qor::cli
